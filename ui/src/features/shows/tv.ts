// What the calendar, the wanted list, the history and the follow choices compute from the core's
// records: week ranges, day groups, labels.
import type {
  CalendarEntry,
  EpisodeDownload,
  HistoryEntry,
  MonitorChoice,
  Release,
  WantedEntry,
  WantedOutcome,
} from './commands';
import { episodeCode } from './rules';

// ---- the calendar ----

export interface Week {
  // Monday 00:00 local time, and the Monday after (both ms since the epoch).
  start: number;
  end: number;
  // The seven local days, each at its midnight.
  days: number[];
}

// Local midnight of the day `days` after the one holding `t` (DST-safe: built from the date parts).
function midnight(t: number, days = 0): number {
  const d = new Date(t);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + days).getTime();
}

// The week (Monday to Sunday) holding `now`, moved by `offset` weeks.
export function weekOf(now: number, offset = 0): Week {
  const d = new Date(now);
  const sinceMonday = (d.getDay() + 6) % 7;
  const start = midnight(now, offset * 7 - sinceMonday);
  const days = Array.from({ length: 7 }, (_, i) => midnight(start, i));
  return { start, end: midnight(start, 7), days };
}

// The week as the calendar command takes it: unix seconds, end excluded.
export const weekArgs = (w: Week) => ({ from: Math.floor(w.start / 1000), to: Math.floor(w.end / 1000) });

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

// "Dec 14 – 20, 2026", "Dec 28, 2026 – Jan 3, 2027", "Nov 30 – Dec 6, 2026".
export function weekTitle(w: Week): string {
  const a = new Date(w.start);
  const b = new Date(w.days[6]!);
  const left = `${MONTHS[a.getMonth()]} ${a.getDate()}`;
  if (a.getFullYear() !== b.getFullYear()) return `${left}, ${a.getFullYear()} – ${MONTHS[b.getMonth()]} ${b.getDate()}, ${b.getFullYear()}`;
  if (a.getMonth() !== b.getMonth()) return `${left} – ${MONTHS[b.getMonth()]} ${b.getDate()}, ${b.getFullYear()}`;
  return `${left} – ${b.getDate()}, ${b.getFullYear()}`;
}

// "Mon 14".
export function dayLabel(day: number): string {
  const d = new Date(day);
  return `${WEEKDAYS[d.getDay()]} ${d.getDate()}`;
}

// "21:00" in local time, or "" for an unreadable stamp.
export function airTime(airstamp: string): string {
  const t = Date.parse(airstamp);
  if (Number.isNaN(t)) return '';
  const d = new Date(t);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

export interface CalendarDay {
  day: number;
  today: boolean;
  entries: CalendarEntry[];
}

// The week's entries under their local day, in the order given; entries outside the week are left out.
export function calendarDays(w: Week, entries: CalendarEntry[], now: number): CalendarDay[] {
  const today = midnight(now);
  const days: CalendarDay[] = w.days.map((day) => ({ day, today: day === today, entries: [] }));
  for (const e of entries) {
    const t = Date.parse(e.airstamp);
    if (Number.isNaN(t) || t < w.start || t >= w.end) continue;
    const i = days.findIndex((d, k) => t >= d.day && (k === 6 || t < days[k + 1]!.day));
    if (i >= 0) days[i]!.entries.push(e);
  }
  return days;
}

// ---- the wanted list ----

export interface ShowChoice {
  showId: number;
  showName: string;
  count: number;
}

// The shows the wanted list holds, by name, with how many episodes each.
export function wantedShows(list: WantedEntry[]): ShowChoice[] {
  const by = new Map<number, ShowChoice>();
  for (const w of list) {
    const c = by.get(w.showId) ?? { showId: w.showId, showName: w.showName, count: 0 };
    c.count++;
    by.set(w.showId, c);
  }
  return [...by.values()].sort((a, b) => a.showName.localeCompare(b.showName));
}

export const searchingText = (done: number, total: number) => `Searching ${Math.min(done + 1, total)} of ${total}…`;

export type WantedResult =
  | { kind: 'searching' }
  | { kind: 'grabbed'; title: string }
  | { kind: 'nothing' }
  | { kind: 'error'; message: string };

export function wantedResult(o: WantedOutcome | undefined): WantedResult {
  if (!o) return { kind: 'error', message: 'No answer for this episode' };
  if (o.error) return { kind: 'error', message: o.error };
  if (o.grabbedTitle) return { kind: 'grabbed', title: o.grabbedTitle };
  return { kind: 'nothing' };
}

export function wantedResultText(r: WantedResult): string {
  switch (r.kind) {
    case 'searching':
      return 'Searching…';
    case 'grabbed':
      return `Grabbed ${r.title}`;
    case 'nothing':
      return 'Nothing found';
    case 'error':
      return r.message;
  }
}

// ---- history ----

const ROADS: Record<string, string> = {
  search: 'Search',
  episode: 'Show panel',
  wanted: 'Wanted list',
  scheduler: 'Scheduler',
  chat: 'Agent chat',
  brief: 'Agent brief',
  proposal: 'Agent proposal',
  medic: 'Medic',
};

export const roadLabel = (road: string | null) => (road ? (ROADS[road] ?? road) : 'Unknown road');

const GRAB_STATES: Record<string, string> = {
  sending: 'Sending',
  grabbed: 'Sent',
  completed: 'Completed',
  stalled: 'Stalled',
};

export interface HistoryLine {
  // "grab", "failed" or "note": what the line's mark shows.
  tone: 'grab' | 'failed' | 'note';
  text: string;
  meta: string;
}

export function historyLine(h: HistoryEntry): HistoryLine {
  if (h.kind === 'grab') {
    const state = h.state ? (GRAB_STATES[h.state] ?? h.state) : '';
    const meta = [roadLabel(h.road), h.indexer, state].filter((x): x is string => !!x).join(' · ');
    return { tone: h.state === 'stalled' ? 'failed' : 'grab', text: h.title ?? 'Untitled release', meta };
  }
  const failed = h.activityKind === 'error';
  return { tone: failed ? 'failed' : 'note', text: h.message ?? '', meta: failed ? 'Failed' : 'Activity' };
}

// ---- follow choices ----

export const MONITOR_CHOICES: readonly (readonly [MonitorChoice, string])[] = [
  ['all', 'All episodes'],
  ['future', 'Future episodes only'],
  ['missing', 'Missing episodes only'],
  ['first-season', 'First season'],
  ['latest-season', 'Latest season'],
  ['none', 'None'],
];

export const DEFAULT_MONITOR: MonitorChoice = 'future';

export const monitorLabel = (m: string | undefined) =>
  MONITOR_CHOICES.find(([v]) => v === m)?.[1] ?? (m ? m : 'Unknown');

export interface Quality {
  resolutions: string[];
  codec: string;
  maxSizeGb: number;
  allowSeasonPacks: boolean;
}

export const RESOLUTIONS = ['2160p', '1080p', '720p', '480p'] as const;

// A show's own quality, or null (the settings' quality) when the text is missing or unreadable.
export function parseQuality(json: string | null): Quality | null {
  if (!json) return null;
  try {
    const q = JSON.parse(json) as Partial<Quality>;
    if (!q || typeof q !== 'object' || !Array.isArray(q.resolutions)) return null;
    return {
      resolutions: q.resolutions.filter((r): r is string => typeof r === 'string'),
      codec: typeof q.codec === 'string' ? q.codec : 'any',
      maxSizeGb: typeof q.maxSizeGb === 'number' && q.maxSizeGb >= 0 ? q.maxSizeGb : 0,
      allowSeasonPacks: q.allowSeasonPacks !== false,
    };
  } catch {
    return null;
  }
}

export const qualityText = (q: Quality) =>
  [
    q.resolutions.length ? q.resolutions.join('/') : 'any resolution',
    q.codec === 'any' ? null : q.codec.replace('prefer-', 'prefer '),
    q.maxSizeGb > 0 ? `≤ ${q.maxSizeGb} GB/ep` : null,
    q.allowSeasonPacks ? null : 'no packs',
  ]
    .filter(Boolean)
    .join(' · ');

// ---- search inside the show ----

export interface SearchTarget {
  season: number;
  number: number | null;
}

export const targetLabel = (t: SearchTarget) =>
  t.number == null ? `Season ${t.season}` : episodeCode(t.season, t.number);

export interface HeldSet {
  hashes: Set<string>;
  names: Set<string>;
}

const heldName = (name: string) =>
  name
    .toLowerCase()
    .replace(/[\s._-]+/g, ' ')
    .trim();

export function heldSet(torrents: { hash: string; name: string }[]): HeldSet {
  return {
    hashes: new Set(torrents.map((t) => t.hash.toLowerCase())),
    names: new Set(torrents.map((t) => heldName(t.name)).filter((n) => n !== '')),
  };
}

// qBittorrent holds a torrent with the release's info hash, or with its name.
export function isHeldRelease(r: Pick<Release, 'infoHash' | 'magnetUrl' | 'title'>, held: HeldSet): boolean {
  const hash = r.infoHash?.toLowerCase() ?? /xt=urn:btih:([0-9a-z]+)/i.exec(r.magnetUrl ?? '')?.[1]?.toLowerCase();
  return (hash != null && held.hashes.has(hash)) || held.names.has(heldName(r.title));
}

// ---- downloads ----

export function downloadsByEpisode(list: EpisodeDownload[]): Map<number, EpisodeDownload> {
  return new Map(list.map((d) => [d.tvmazeEpId, d]));
}

export const percent = (p: number) => `${Math.round(Math.min(1, Math.max(0, p)) * 100)}%`;
