import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CalendarEntry, HistoryEntry, WantedEntry } from './commands';
import {
  calendarDays,
  heldSet,
  historyLine,
  isHeldRelease,
  parseQuality,
  searchingText,
  wantedResult,
  wantedResultText,
  wantedShows,
  weekArgs,
  weekOf,
  weekTitle,
} from './tv';

// Local times, so the checks hold in whatever zone the tests run.
const at = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min).getTime();
const iso = (t: number) => new Date(t).toISOString();

const entry = (id: number, airstamp: string, over: Partial<CalendarEntry> = {}): CalendarEntry => ({
  tvmazeEpId: id,
  showId: 1,
  showName: 'Harbor Lights',
  posterUrl: null,
  season: 2,
  number: id,
  title: null,
  airstamp,
  state: 'wanted',
  ...over,
});

describe('weeks', () => {
  it.each([
    ['a Thursday', at(2026, 12, 17, 15), at(2026, 12, 14), 'Dec 14 – 20, 2026'],
    ['a Monday at midnight', at(2026, 12, 14), at(2026, 12, 14), 'Dec 14 – 20, 2026'],
    ['a Sunday night', at(2026, 12, 20, 23, 59), at(2026, 12, 14), 'Dec 14 – 20, 2026'],
    ['a week across months', at(2026, 12, 2), at(2026, 11, 30), 'Nov 30 – Dec 6, 2026'],
    ['a week across years', at(2026, 12, 31), at(2026, 12, 28), 'Dec 28, 2026 – Jan 3, 2027'],
  ])('%s lies in the week from that Monday', (_, now, monday, title) => {
    const w = weekOf(now);
    expect(w.start).toBe(monday);
    expect(w.days).toHaveLength(7);
    expect(w.end).toBe(w.days[6]! + (w.days[6]! - w.days[5]!));
    expect(weekTitle(w)).toBe(title);
  });

  it('moves by whole weeks and hands the core unix seconds with the end left out', () => {
    const now = at(2026, 12, 17, 15);
    expect(weekOf(now, -1).start).toBe(at(2026, 12, 7));
    expect(weekOf(now, 2).start).toBe(at(2026, 12, 28));
    expect(weekOf(now, -1).end).toBe(weekOf(now).start);
    expect(weekArgs(weekOf(now))).toEqual({ from: at(2026, 12, 14) / 1000, to: at(2026, 12, 21) / 1000 });
  });

  it('puts each entry under its local day, marks today and drops what lies outside the week', () => {
    const now = at(2026, 12, 17, 9);
    const w = weekOf(now);
    const days = calendarDays(
      w,
      [
        entry(1, iso(at(2026, 12, 14, 0, 0))),
        entry(2, iso(at(2026, 12, 17, 21))),
        entry(3, iso(at(2026, 12, 17, 23, 59))),
        entry(4, iso(at(2026, 12, 20, 23, 59))),
        entry(5, iso(at(2026, 12, 21, 0, 0))),
        entry(6, 'not a date'),
      ],
      now,
    );
    expect(days.map((d) => d.entries.map((e) => e.tvmazeEpId))).toEqual([[1], [], [], [2, 3], [], [], [4]]);
    expect(days.map((d) => d.today)).toEqual([false, false, false, true, false, false, false]);
    expect(calendarDays(weekOf(now, 1), [], now).some((d) => d.today)).toBe(false);
  });
});

describe('the wanted list', () => {
  const wanted = (id: number, showId: number, showName: string): WantedEntry => ({
    tvmazeEpId: id,
    showId,
    showName,
    season: 1,
    number: id,
    title: null,
    airstamp: '2026-12-01T01:00:00Z',
    lastSearchedAt: 0,
  });

  it('offers each show once, by name, with its count', () => {
    const list = [wanted(1, 7, 'Zed'), wanted(2, 3, 'Arc'), wanted(3, 7, 'Zed')];
    expect(wantedShows(list)).toEqual([
      { showId: 3, showName: 'Arc', count: 1 },
      { showId: 7, showName: 'Zed', count: 2 },
    ]);
  });

  it.each([
    [{ tvmazeEpId: 1, grabbedTitle: 'Show.S01E01.1080p', error: null }, 'grabbed', 'Grabbed Show.S01E01.1080p'],
    [{ tvmazeEpId: 1, grabbedTitle: null, error: null }, 'nothing', 'Nothing found'],
    [{ tvmazeEpId: 1, grabbedTitle: null, error: 'not wanted any more' }, 'error', 'not wanted any more'],
    [undefined, 'error', 'No answer for this episode'],
  ])('an outcome reads as what happened (%#)', (o, kind, text) => {
    const r = wantedResult(o);
    expect(r.kind).toBe(kind);
    expect(wantedResultText(r)).toBe(text);
  });

  it('counts the search under way from one', () => {
    expect(searchingText(0, 12)).toBe('Searching 1 of 12…');
    expect(searchingText(2, 12)).toBe('Searching 3 of 12…');
    expect(searchingText(12, 12)).toBe('Searching 12 of 12…');
  });
});

describe('history lines', () => {
  const h = (over: Partial<HistoryEntry>): HistoryEntry => ({
    ts: 1,
    kind: 'grab',
    road: null,
    indexer: null,
    title: null,
    state: null,
    activityKind: null,
    message: null,
    tvmazeEpIds: [],
    ...over,
  });
  it.each([
    [h({ road: 'wanted', indexer: 'Nyx', title: 'A.S01E01', state: 'completed' }), 'grab', 'A.S01E01', 'Wanted list · Nyx · Completed'],
    [h({ road: 'scheduler', title: 'A.S01', state: 'stalled' }), 'failed', 'A.S01', 'Scheduler · Stalled'],
    [h({ road: null, title: null, state: 'grabbed' }), 'grab', 'Untitled release', 'Unknown road · Sent'],
    [h({ road: 'medic', title: 'X', state: 'sending' }), 'grab', 'X', 'Medic · Sending'],
    [h({ kind: 'activity', activityKind: 'error', message: 'qBittorrent refused it' }), 'failed', 'qBittorrent refused it', 'Failed'],
    [h({ kind: 'activity', activityKind: 'grab', message: 'Grabbed A' }), 'note', 'Grabbed A', 'Activity'],
  ])('%#: a ledger or activity entry reads as its tone, text and source', (entry, tone, text, meta) => {
    expect(historyLine(entry)).toEqual({ tone, text, meta });
  });
});

describe("a show's quality", () => {
  it.each([
    [null, null],
    ['', null],
    ['not json', null],
    ['{"codec":"any"}', null],
    ['{"resolutions":["720p",3],"codec":"prefer-x265","maxSizeGb":2.5,"allowSeasonPacks":false}', { resolutions: ['720p'], codec: 'prefer-x265', maxSizeGb: 2.5, allowSeasonPacks: false }],
    ['{"resolutions":[],"maxSizeGb":-1}', { resolutions: [], codec: 'any', maxSizeGb: 0, allowSeasonPacks: true }],
  ])('%s reads as %j', (json, q) => {
    expect(parseQuality(json)).toEqual(q);
  });
});

describe('releases already in qBittorrent', () => {
  const held = heldSet([{ hash: 'ABCDEF0123', name: 'Harbor Lights S02E03 1080p' }]);
  it.each([
    [{ infoHash: 'abcdef0123', magnetUrl: null, title: 'x' }, true],
    [{ infoHash: null, magnetUrl: 'magnet:?xt=urn:btih:ABCDEF0123&dn=x', title: 'x' }, true],
    [{ infoHash: null, magnetUrl: null, title: 'Harbor.Lights.S02E03.1080p' }, true],
    [{ infoHash: 'ffff', magnetUrl: null, title: 'Harbor.Lights.S02E04.1080p' }, false],
  ])('%j held: %s', (r, yes) => {
    expect(isHeldRelease(r, held)).toBe(yes);
  });
});

// The calendar's and the card's "today" follow the clock, not a fixed date.
describe('today', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  it('is the day of the current time', () => {
    vi.setSystemTime(at(2027, 3, 3, 12));
    const days = calendarDays(weekOf(Date.now()), [], Date.now());
    expect(days.findIndex((d) => d.today)).toBe(2);
  });
});
