// Formatting rules shared by every screen.

// Sizes are decimal, as the GB caps and budgets count them: 1 KB = 1000 B, 1 GB = 10^9 B.
const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;
const UNIT_BYTES: Record<string, number> = { B: 1, KB: 1e3, MB: 1e6, GB: 1e9, TB: 1e12 };

// The number and unit a size is shown with: whole bytes; from KB on one decimal below 100 and
// none above. A value that rounds up to 1000 moves to the next unit (999.96 MB is "1.0 GB").
function sizeParts(bytes: number): { value: number; unit: number } {
  let v = bytes;
  let unit = 0;
  while (v >= 1000 && unit < UNITS.length - 1) {
    v /= 1000;
    unit++;
  }
  const round = (x: number) => (unit === 0 || x >= 99.95 ? Math.round(x) : Math.round(x * 10) / 10);
  let value = round(v);
  if (value >= 1000 && unit < UNITS.length - 1) {
    unit++;
    value = round(v / 1000);
  }
  return { value, unit };
}

// "13.0 GB", "950 MB", "512 B"; "—" when the size is not known (missing, 0 or negative).
export function formatSize(bytes: number | null | undefined): string {
  if (bytes == null || !Number.isFinite(bytes) || bytes <= 0) return '—';
  const { value, unit } = sizeParts(bytes);
  return `${unit > 0 && value < 100 ? value.toFixed(1) : String(value)} ${UNITS[unit]}`;
}

const SIZE_RE = /^\s*(\d+(?:\.\d*)?|\.\d+)\s*(B|KB|MB|GB|TB)\s*$/i;

// Whole bytes of a size written as formatSize writes it ("13.0 GB", "950 mb", "2TB"); null for
// anything else, "—" included.
export function parseSize(text: string): number | null {
  const m = SIZE_RE.exec(text);
  if (!m) return null;
  const bytes = Math.round(Number(m[1]) * UNIT_BYTES[m[2]!.toUpperCase()]!);
  return Number.isFinite(bytes) ? bytes : null;
}

// The bytes a size reads as on screen ("13.0 GB" for 13.04 GB), so that a filter keeps what it
// shows; null when the size is not known.
export function shownSize(bytes: number | null | undefined): number | null {
  return parseSize(formatSize(bytes));
}

export function formatSpeed(bytesPerSecond: number | null | undefined): string {
  if (bytesPerSecond == null || !Number.isFinite(bytesPerSecond) || bytesPerSecond <= 0) return '0 B/s';
  return `${formatSize(bytesPerSecond)}/s`;
}

const DAY_MS = 86_400_000;

// Age in days: from the publish date when it parses, else the given age; never negative.
export function ageDays(publishDate: string | null | undefined, age: number | null | undefined, now: number): number | null {
  let days: number | null = null;
  if (publishDate) {
    const t = Date.parse(publishDate);
    if (!Number.isNaN(t)) days = (now - t) / DAY_MS;
  }
  if (days == null && age != null && Number.isFinite(age)) days = age;
  if (days == null) return null;
  return Math.max(0, days);
}

export function formatAgeDays(days: number | null): string {
  if (days == null) return '—';
  if (days < 1) {
    const h = Math.round(days * 24);
    return h <= 1 ? '1h' : `${h}h`;
  }
  if (days < 30) return `${Math.floor(days)}d`;
  if (days < 365) return `${Math.round(days / 30.44)}mo`;
  const years = days / 365.25;
  return days < 730 ? `${years.toFixed(1)}y` : `${Math.round(years)}y`;
}

export function formatAge(publishDate: string | null | undefined, age: number | null | undefined, now = Date.now()): string {
  return formatAgeDays(ageDays(publishDate, age, now));
}

export function formatRemaining(seconds: number | null | undefined): string {
  if (seconds == null || !Number.isFinite(seconds) || seconds < 0 || seconds >= 8_640_000) return '∞';
  const s = Math.floor(seconds);
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.round(s / 60)}m`;
  if (s < 86_400) return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
  return `${Math.floor(s / 86_400)}d ${Math.floor((s % 86_400) / 3600)}h`;
}

export type SwarmHealth = 'good' | 'ok' | 'low' | 'dead';

export function swarmHealth(seeders: number | null | undefined): SwarmHealth {
  const s = seeders ?? 0;
  if (s >= 50) return 'good';
  if (s >= 10) return 'ok';
  if (s >= 1) return 'low';
  return 'dead';
}

export function showStatus(status: string): string {
  switch (status) {
    case 'Running':
      return 'Airing';
    case 'To Be Determined':
      return 'TBD';
    case 'In Development':
      return 'Upcoming';
    default:
      return status;
  }
}

export function relativeTime(secondsAgo: number): string {
  const s = Math.max(0, secondsAgo);
  if (s < 90) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86_400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86_400)}d ago`;
}

export function formatPercent(progress: number): string {
  const pct = (progress || 0) * 100;
  return pct >= 100 ? '100%' : `${pct.toFixed(1)}%`;
}

const SHORT_INDEXERS: Record<string, string> = {
  'The Pirate Bay': 'TPB',
  LimeTorrents: 'Lime',
  TorrentGalaxy: 'TGx',
};

export function shortIndexerName(name: string): string {
  const short = SHORT_INDEXERS[name];
  if (short) return short;
  const chars = Array.from(name);
  return chars.length > 12 ? `${chars.slice(0, 11).join('')}…` : name;
}

export function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

// ---- torrent states ----

export type TorrentGroup = 'active' | 'done' | 'paused' | 'error';

const STATE_LABELS: Record<string, string> = {
  downloading: 'Downloading',
  stalledDL: 'Stalled',
  metaDL: 'Fetching metadata',
  forcedDL: 'Downloading',
  allocating: 'Allocating',
  uploading: 'Seeding',
  stalledUP: 'Seeding',
  forcedUP: 'Seeding',
  pausedDL: 'Paused',
  stoppedDL: 'Stopped',
  pausedUP: 'Stopped · complete',
  stoppedUP: 'Stopped · complete',
  queuedDL: 'Queued',
  queuedUP: 'Queued',
  checkingDL: 'Checking',
  checkingUP: 'Checking',
  checkingResumeData: 'Checking',
  moving: 'Moving',
  error: 'Error',
  missingFiles: 'Missing files',
  unknown: 'Unknown',
};

export function stateLabel(state: string): string {
  return Object.prototype.hasOwnProperty.call(STATE_LABELS, state) ? STATE_LABELS[state]! : state;
}

export function isStopped(state: string): boolean {
  return state.startsWith('paused') || state.startsWith('stopped');
}

export function stateGroup(state: string): TorrentGroup {
  if (state === 'error' || state === 'missingFiles') return 'error';
  if (isStopped(state)) return state.endsWith('UP') ? 'done' : 'paused';
  if (state === 'uploading' || state === 'stalledUP' || state === 'forcedUP') return 'done';
  return 'active';
}

// How a state reads at a glance: healthy work, finished, stopped by the user, stuck without
// peers, or broken. Stalled, stopped and error each have their own colour and icon.
export type StateTone = 'active' | 'done' | 'stopped' | 'stalled' | 'error';

export function stateTone(state: string): StateTone {
  if (state === 'error' || state === 'missingFiles') return 'error';
  if (isStopped(state)) return 'stopped';
  if (state === 'stalledDL') return 'stalled';
  return stateGroup(state) === 'done' ? 'done' : 'active';
}

// ---- numbers typed into settings fields ----

export function numberOrZero(text: string): number {
  const n = Number(text.trim());
  return text.trim() === '' || !Number.isFinite(n) ? 0 : n;
}

export function nonNegativeOrZero(text: string): number {
  return Math.max(0, numberOrZero(text));
}

export function schedulerMinutes(text: string): number {
  const n = numberOrZero(text);
  if (n === 0) return 30;
  return Math.max(5, Math.round(n));
}

// ---- rich text ----

export type Inline =
  | { t: 'text'; text: string }
  | { t: 'code'; text: string }
  | { t: 'bold'; children: Inline[] }
  | { t: 'italic'; children: Inline[] }
  | { t: 'link'; href: string; label: string };

export type Block =
  | { t: 'para'; lines: Inline[][] }
  | { t: 'code'; text: string }
  | { t: 'bullets'; items: Inline[][] }
  | { t: 'numbered'; items: Inline[][] };

export function shortenUrl(url: string): string {
  const chars = Array.from(url);
  return chars.length > 48 ? `${chars.slice(0, 45).join('')}…` : url;
}

const URL_RE = /https?:\/\/[^\s<>"'`]+/y;

function linkAt(text: string, i: number): string | null {
  if (!text.startsWith('http://', i) && !text.startsWith('https://', i)) return null;
  URL_RE.lastIndex = i;
  const m = URL_RE.exec(text);
  if (!m) return null;
  // A sentence's closing punctuation is not part of the address.
  return m[0].replace(/[.,;:!?)\]]+$/, '');
}

// [label](address): a label without brackets, an address without spaces or parentheses.
const MD_LINK_RE = /^\[([^\[\]\n]{1,500})\]\(([^\s()]{1,2000})\)/;

// Parses one line into code spans, bold, italic, links and plain text. Nothing is ever
// interpreted as markup of the page itself.
export function parseInline(text: string): Inline[] {
  const out: Inline[] = [];
  let plain = '';
  const flush = () => {
    if (plain) out.push({ t: 'text', text: plain });
    plain = '';
  };
  let i = 0;
  while (i < text.length) {
    const c = text[i]!;
    if (c === '`') {
      const end = text.indexOf('`', i + 1);
      if (end > i + 1) {
        flush();
        out.push({ t: 'code', text: text.slice(i + 1, end) });
        i = end + 1;
        continue;
      }
    }
    if (c === '*' && text[i + 1] === '*') {
      const end = text.indexOf('**', i + 2);
      if (end > i + 2) {
        flush();
        out.push({ t: 'bold', children: parseInline(text.slice(i + 2, end)) });
        i = end + 2;
        continue;
      }
    }
    if (c === '*' && text[i + 1] !== '*' && text[i + 1] !== ' ') {
      const end = text.indexOf('*', i + 1);
      if (end > i + 1 && text[end - 1] !== ' ') {
        flush();
        out.push({ t: 'italic', children: parseInline(text.slice(i + 1, end)) });
        i = end + 1;
        continue;
      }
    }
    if (c === '[') {
      const m = MD_LINK_RE.exec(text.slice(i));
      if (m && m[1]!.trim() !== '') {
        flush();
        const href = m[2]!;
        // Only web addresses become links; anything else stays the text it was.
        if (/^https?:\/\/./i.test(href)) out.push({ t: 'link', href, label: m[1]! });
        else out.push({ t: 'text', text: m[0] });
        i += m[0].length;
        continue;
      }
    }
    if (c === 'h') {
      const url = linkAt(text, i);
      if (url && /^https?:\/\/./.test(url)) {
        flush();
        out.push({ t: 'link', href: url, label: shortenUrl(url) });
        i += url.length;
        continue;
      }
    }
    plain += c;
    i++;
  }
  flush();
  return out;
}

const BULLET_RE = /^[-*•] /;
const NUMBER_RE = /^\d+[.)] /;

// Paragraphs, bulleted and numbered lists and fenced code (``` lines) of text that is not
// paragraph-only. A fence left open runs to the end.
function parseProse(text: string): Block[] {
  const trimmed = text.trim();
  if (!trimmed) return [];
  return trimmed
    .split(/\n[ \t]*\n+/)
    .map((p) => p.split('\n').filter((l, i, all) => l.trim() !== '' || (i > 0 && i < all.length - 1)))
    .filter((lines) => lines.length > 0)
    .map((lines): Block => {
      if (lines.every((l) => BULLET_RE.test(l.trimStart())))
        return { t: 'bullets', items: lines.map((l) => parseInline(l.trimStart().replace(BULLET_RE, ''))) };
      if (lines.every((l) => NUMBER_RE.test(l.trimStart())))
        return { t: 'numbered', items: lines.map((l) => parseInline(l.trimStart().replace(NUMBER_RE, ''))) };
      return { t: 'para', lines: lines.map(parseInline) };
    });
}

const FENCE_RE = /^\s*```/;

export function parseRichText(text: string): Block[] {
  const blocks: Block[] = [];
  const lines = text.split('\n');
  let prose: string[] = [];
  let code: string[] | null = null;
  for (const line of lines) {
    if (FENCE_RE.test(line)) {
      if (code == null) {
        blocks.push(...parseProse(prose.join('\n')));
        prose = [];
        code = [];
      } else {
        blocks.push({ t: 'code', text: code.join('\n') });
        code = null;
      }
    } else if (code != null) code.push(line);
    else prose.push(line);
  }
  if (code != null) blocks.push({ t: 'code', text: code.join('\n') });
  else blocks.push(...parseProse(prose.join('\n')));
  return blocks;
}

// ---- message times ----

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// When a chat message was written, in local time: "14:05" today, "Dec 17, 14:05" on another day
// of this year, "Dec 17 2025, 14:05" before.
export function messageTime(ts: number, now = Date.now()): string {
  const d = new Date(ts * 1000);
  const n = new Date(now);
  const hm = `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
  if (d.getFullYear() === n.getFullYear() && d.getMonth() === n.getMonth() && d.getDate() === n.getDate()) return hm;
  const day = `${MONTHS[d.getMonth()]} ${d.getDate()}`;
  return d.getFullYear() === n.getFullYear() ? `${day}, ${hm}` : `${day} ${d.getFullYear()}, ${hm}`;
}
