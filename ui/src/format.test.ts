import { describe, expect, it } from 'vitest';
import {
  formatAge,
  formatPercent,
  formatRemaining,
  formatSize,
  formatSpeed,
  nonNegativeOrZero,
  numberOrZero,
  parseSize,
  parseInline,
  parseRichText,
  relativeTime,
  schedulerMinutes,
  shownSize,
  shortIndexerName,
  showStatus,
  stateGroup,
  stateLabel,
  stateTone,
  swarmHealth,
  messageTime,
} from './format';

describe('size and speed', () => {
  // Decimal units throughout, as the GB caps count them.
  it.each([
    [null, '—'],
    [undefined, '—'],
    [0, '—'],
    [-10, '—'],
    [Number.NaN, '—'],
    [Number.POSITIVE_INFINITY, '—'],
    [5, '5 B'],
    [999, '999 B'],
    [999.6, '1.0 KB'],
    [1000, '1.0 KB'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [99_940, '99.9 KB'],
    [99_960, '100 KB'],
    [150e6, '150 MB'],
    [999.4e6, '999 MB'],
    [999.95e6, '1.0 GB'],
    [1_450_000_000, '1.5 GB'],
    [12_345_678_901, '12.3 GB'],
    [13e9, '13.0 GB'],
    [13.04e9, '13.0 GB'],
    [13.06e9, '13.1 GB'],
    [99.94e9, '99.9 GB'],
    [999.5e9, '1.0 TB'],
    [2000e12, '2000 TB'],
    [2 ** 63, '9223372 TB'],
  ])('size %s -> %s', (bytes, text) => expect(formatSize(bytes)).toBe(text));

  it.each([
    ['13.0 GB', 13e9],
    ['13 gb', 13e9],
    [' 950 MB ', 950e6],
    ['1.5TB', 1.5e12],
    ['.5 KB', 500],
    ['512 B', 512],
    ['—', null],
    ['', null],
    ['13', null],
    ['13 GiB', null],
    ['-1 GB', null],
    ['1e3 GB', null],
    ['1,5 GB', null],
    ['GB', null],
  ])('reads %j as %s bytes', (text, bytes) => expect(parseSize(text)).toBe(bytes));

  it.each([
    [13.04e9, 13e9],
    [999.95e6, 1e9],
    [0, null],
    [null, null],
  ])('%s bytes read as %s on screen', (bytes, shown) => expect(shownSize(bytes)).toBe(shown));

  it('every size reads back as the bytes it shows', () => {
    for (let bytes = 1; bytes < 1e15; bytes = Math.ceil(bytes * 1.37)) {
      const shown = shownSize(bytes)!;
      expect(formatSize(shown)).toBe(formatSize(bytes));
    }
  });

  it.each([
    [null, '0 B/s'],
    [0, '0 B/s'],
    [-1, '0 B/s'],
    [2048, '2.0 KB/s'],
    [300e6, '300 MB/s'],
  ])('speed %s -> %s', (bps, text) => expect(formatSpeed(bps)).toBe(text));
});

describe('age', () => {
  const now = Date.parse('2026-06-01T12:00:00Z');
  const ago = (days: number) => new Date(now - days * 86_400_000).toISOString();
  it.each([
    ['30 minutes', ago(0.5 / 24), null, '1h'],
    ['exactly an hour', ago(1 / 24), null, '1h'],
    ['five hours', ago(5 / 24), null, '5h'],
    ['a future date counts as now', ago(-3), null, '1h'],
    ['three and a half days', ago(3.5), null, '3d'],
    ['29 days', ago(29.9), null, '29d'],
    ['45 days in months', ago(45), null, '1mo'],
    ['200 days in months', ago(200), null, '7mo'],
    ['400 days in years, one decimal', ago(400), null, '1.1y'],
    ['800 days in whole years', ago(800), null, '2y'],
    ['an unparsable date falls back to the age', 'not a date', 12, '12d'],
    ['no date at all uses the age', null, 0.25, '6h'],
    ['a date wins over the age', ago(2), 100, '2d'],
    ['negative age counts as 0', null, -4, '1h'],
    ['nothing known', null, null, '—'],
  ])('%s', (_name, date, age, text) => expect(formatAge(date, age, now)).toBe(text));
});

describe('remaining time', () => {
  it.each([
    [-1, '∞'],
    [8_640_000, '∞'],
    [8_639_999, '99d 23h'],
    [0, '0s'],
    [59, '59s'],
    [60, '1m'],
    [90, '2m'],
    [3599, '60m'],
    [3600, '1h 0m'],
    [3661, '1h 1m'],
    [86_399, '23h 59m'],
    [90_061, '1d 1h'],
  ])('%s s -> %s', (s, text) => expect(formatRemaining(s)).toBe(text));
});

describe('swarm health, show status, relative time, percent', () => {
  it.each([
    [500, 'good'],
    [50, 'good'],
    [49, 'ok'],
    [10, 'ok'],
    [9, 'low'],
    [1, 'low'],
    [0, 'dead'],
    [null, 'dead'],
  ] as const)('seeders %s -> %s', (s, h) => expect(swarmHealth(s)).toBe(h));

  it.each([
    ['Running', 'Airing'],
    ['To Be Determined', 'TBD'],
    ['In Development', 'Upcoming'],
    ['Ended', 'Ended'],
    ['Something new', 'Something new'],
  ])('status %s -> %s', (s, text) => expect(showStatus(s)).toBe(text));

  it.each([
    [0, 'just now'],
    [89, 'just now'],
    [90, '1m ago'],
    [3599, '59m ago'],
    [3600, '1h ago'],
    [86_399, '23h ago'],
    [86_400, '1d ago'],
    [10 * 86_400, '10d ago'],
  ])('%s s ago -> %s', (s, text) => expect(relativeTime(s)).toBe(text));

  it.each([
    [1, '100%'],
    [1.2, '100%'],
    [0.5, '50.0%'],
    [0.1234, '12.3%'],
    [0, '0.0%'],
  ])('progress %s -> %s', (p, text) => expect(formatPercent(p)).toBe(text));
});

describe('indexer short names', () => {
  it.each([
    ['The Pirate Bay', 'TPB'],
    ['LimeTorrents', 'Lime'],
    ['TorrentGalaxy', 'TGx'],
    ['ABCDEFGHIJKL', 'ABCDEFGHIJKL'],
    ['ABCDEFGHIJKLM', 'ABCDEFGHIJK…'],
    ['EZTV', 'EZTV'],
  ])('%s -> %s', (name, short) => expect(shortIndexerName(name)).toBe(short));
});

describe('torrent states', () => {
  it.each([
    ['downloading', 'Downloading', 'active', 'active'],
    ['stalledDL', 'Stalled', 'active', 'stalled'],
    ['metaDL', 'Fetching metadata', 'active', 'active'],
    ['forcedDL', 'Downloading', 'active', 'active'],
    ['allocating', 'Allocating', 'active', 'active'],
    ['uploading', 'Seeding', 'done', 'done'],
    ['stalledUP', 'Seeding', 'done', 'done'],
    ['forcedUP', 'Seeding', 'done', 'done'],
    ['pausedDL', 'Paused', 'paused', 'stopped'],
    ['stoppedDL', 'Stopped', 'paused', 'stopped'],
    ['pausedUP', 'Stopped · complete', 'done', 'stopped'],
    ['stoppedUP', 'Stopped · complete', 'done', 'stopped'],
    ['queuedDL', 'Queued', 'active', 'active'],
    ['queuedUP', 'Queued', 'active', 'active'],
    ['checkingDL', 'Checking', 'active', 'active'],
    ['checkingUP', 'Checking', 'active', 'active'],
    ['checkingResumeData', 'Checking', 'active', 'active'],
    ['moving', 'Moving', 'active', 'active'],
    ['error', 'Error', 'error', 'error'],
    ['missingFiles', 'Missing files', 'error', 'error'],
    ['unknown', 'Unknown', 'active', 'active'],
    ['someFutureState', 'someFutureState', 'active', 'active'],
    ['constructor', 'constructor', 'active', 'active'],
  ])('%s reads %s in group %s, tone %s', (state, label, group, tone) => {
    expect(stateLabel(state)).toBe(label);
    expect(stateGroup(state)).toBe(group);
    expect(stateTone(state)).toBe(tone);
  });
});

describe('numbers typed into settings', () => {
  it.each([
    ['abc', 30],
    ['', 30],
    ['0', 30],
    ['2', 5],
    ['5', 5],
    ['45', 45],
    ['-10', 5],
  ])('check every %j -> %s', (text, n) => expect(schedulerMinutes(text)).toBe(n));

  it.each([
    ['1.5', 1.5, 1.5],
    ['abc', 0, 0],
    ['', 0, 0],
    ['-2', -2, 0],
    [' 3 ', 3, 3],
  ])('%j reads %s, or %s when negatives are not allowed', (text, plain, nonNeg) => {
    expect(numberOrZero(text)).toBe(plain);
    expect(nonNegativeOrZero(text)).toBe(nonNeg);
  });
});

describe('rich text', () => {
  it('splits paragraphs and recognises bulleted and numbered lists', () => {
    const blocks = parseRichText('  Found two:\nsecond line\n\n- one\n* two\n• three\n\n1. first\n2) second\n\n- mixed\nplain  ');
    expect(blocks.map((b) => b.t)).toEqual(['para', 'bullets', 'numbered', 'para']);
    expect(blocks[0]).toEqual({ t: 'para', lines: [[{ t: 'text', text: 'Found two:' }], [{ t: 'text', text: 'second line' }]] });
    expect(blocks[1]).toMatchObject({ t: 'bullets', items: [[{ text: 'one' }], [{ text: 'two' }], [{ text: 'three' }]] });
    expect(blocks[2]).toMatchObject({ t: 'numbered', items: [[{ text: 'first' }], [{ text: 'second' }]] });
    expect(parseRichText('   \n\n  ')).toEqual([]);
  });

  it('reads code, bold, italic and links inside a line', () => {
    expect(parseInline('run `a*b*c` then **stop** or *wait*')).toEqual([
      { t: 'text', text: 'run ' },
      { t: 'code', text: 'a*b*c' },
      { t: 'text', text: ' then ' },
      { t: 'bold', children: [{ t: 'text', text: 'stop' }] },
      { t: 'text', text: ' or ' },
      { t: 'italic', children: [{ t: 'text', text: 'wait' }] },
    ]);
  });

  it.each([
    ['see https://example.org/a.', [{ t: 'text', text: 'see ' }, { t: 'link', href: 'https://example.org/a', label: 'https://example.org/a' }, { t: 'text', text: '.' }]],
    ['http://x.io/p', [{ t: 'link', href: 'http://x.io/p', label: 'http://x.io/p' }]],
    ['javascript:alert(1)', [{ t: 'text', text: 'javascript:alert(1)' }]],
    ['ftp://files.example.org/x', [{ t: 'text', text: 'ftp://files.example.org/x' }]],
    ['<img src=x onerror=alert(1)>', [{ t: 'text', text: '<img src=x onerror=alert(1)>' }]],
    ['https://', [{ t: 'text', text: 'https://' }]],
    ['a * b * c', [{ t: 'text', text: 'a * b * c' }]],
  ])('%j', (text, nodes) => expect(parseInline(text)).toEqual(nodes));

  it('shortens long addresses to 45 characters and an ellipsis', () => {
    const url48 = `https://example.org/${'a'.repeat(28)}`;
    const url49 = `${url48}b`;
    expect(url48).toHaveLength(48);
    expect(parseInline(url48)).toEqual([{ t: 'link', href: url48, label: url48 }]);
    expect(parseInline(url49)).toEqual([{ t: 'link', href: url49, label: `${url49.slice(0, 45)}…` }]);
  });
});

describe('message times', () => {
  it('shows the time today, the day before that, and the year for other years', () => {
    const now = new Date(2026, 11, 18, 9, 30).getTime();
    const at = (y: number, m: number, d: number, h: number, min: number) => new Date(y, m, d, h, min).getTime() / 1000;
    expect(messageTime(at(2026, 11, 18, 7, 5), now)).toBe('07:05');
    expect(messageTime(at(2026, 11, 17, 23, 59), now)).toBe('Dec 17, 23:59');
    expect(messageTime(at(2025, 0, 2, 12, 0), now)).toBe('Jan 2 2025, 12:00');
  });
});
