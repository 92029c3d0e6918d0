import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { makeStore } from '../../app/store';
import { deferred, emitEvent, fakeCore } from '../../testing/fakeCore';
import { formatSize } from '../../format';
import { outcome, release } from '../../testing/releases';
import type { IndexerOutcome, RankedRelease, SearchOutcome } from './commands';
import { heldIndex, indexerChips, isHeld, NO_FILTERS, PREFS_KEY, searchProgressText, visibleReleases, type Filters, type SortKey } from './slice';

const parsed = (p: Partial<RankedRelease['parsed']>) => ({ ...release({ title: 'x' }).parsed, ...p });
const titles = (rs: RankedRelease[]) => rs.map((r) => r.title);

// A page's local storage, fresh for each test.
class MemoryStorage {
  items = new Map<string, string>();
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.items.set(k, v);
  }
  removeItem(k: string) {
    this.items.delete(k);
  }
}
let storage: MemoryStorage;
beforeEach(() => {
  storage = new MemoryStorage();
  (globalThis as { localStorage?: unknown }).localStorage = storage;
});
afterEach(() => {
  delete (globalThis as { localStorage?: unknown }).localStorage;
});

describe('table sorting', () => {
  const now = Date.parse('2026-06-01T00:00:00Z');
  const list = [
    release({ title: 'Bravo', score: 50, size: 300, seeders: 80, indexer: 'uindex', publishDate: '2026-05-20T00:00:00Z' }),
    release({ title: 'alpha', score: 90, size: 500, seeders: 5, indexer: 'TorrentsCSV', publishDate: '2026-05-31T00:00:00Z' }),
    release({ title: 'Charlie', score: 10, size: null, seeders: null, indexer: null, publishDate: null, age: null }),
    release({ title: 'delta', score: 30, size: 100, seeders: 20, indexer: 'Knaben', publishDate: '2026-01-01T00:00:00Z' }),
  ];
  it.each([
    ['title', 'asc', ['alpha', 'Bravo', 'Charlie', 'delta']],
    ['title', 'desc', ['delta', 'Charlie', 'Bravo', 'alpha']],
    ['size', 'desc', ['alpha', 'Bravo', 'delta', 'Charlie']],
    ['size', 'asc', ['delta', 'Bravo', 'alpha', 'Charlie']],
    ['seeders', 'desc', ['Bravo', 'delta', 'alpha', 'Charlie']],
    ['seeders', 'asc', ['Charlie', 'alpha', 'delta', 'Bravo']],
    ['indexer', 'asc', ['delta', 'alpha', 'Bravo', 'Charlie']],
    ['indexer', 'desc', ['Bravo', 'alpha', 'delta', 'Charlie']],
    ['age', 'desc', ['alpha', 'Bravo', 'delta', 'Charlie']],
    ['age', 'asc', ['delta', 'Bravo', 'alpha', 'Charlie']],
    ['score', 'desc', ['alpha', 'Bravo', 'delta', 'Charlie']],
    ['score', 'asc', ['Charlie', 'delta', 'Bravo', 'alpha']],
  ] as const)('%s %s', (sort, sortDir, order) => {
    expect(titles(visibleReleases(list, { showHidden: false, filters: NO_FILTERS, sort, sortDir }, now).releases)).toEqual(order);
  });

  it('a column header flips its own direction and starts another in that column’s own', () => {
    fakeCore({});
    const s = makeStore();
    expect([s.getState().sort, s.getState().sortDir]).toEqual(['score', 'desc']);
    const steps: [SortKey, string][] = [
      ['size', 'desc'],
      ['size', 'asc'],
      ['title', 'asc'],
      ['title', 'desc'],
      ['age', 'desc'],
    ];
    for (const [key, dir] of steps) {
      s.getState().sortBy(key);
      expect([s.getState().sort, s.getState().sortDir]).toEqual([key, dir]);
    }
    // The Best/Seeds/Size/Newest switch starts each in its natural order.
    s.getState().setSort('score');
    expect([s.getState().sort, s.getState().sortDir]).toEqual(['score', 'desc']);
  });
});

describe('filters', () => {
  const list = [
    release({ title: 'Film.2160p.x265', size: 20e9, seeders: 50, parsed: parsed({ resolution: '2160p', codec: 'x265' }) }),
    release({ title: 'Film.1080p.x265', size: 6e9, seeders: 3, parsed: parsed({ resolution: '1080p', codec: 'x265' }) }),
    release({ title: 'Film.1080p.x264.Extended', size: 9e9, seeders: 40, parsed: parsed({ resolution: '1080p', codec: 'x264' }) }),
    release({ title: 'Film.720p.x264', size: 1e9, seeders: 100, parsed: parsed({ resolution: '720p', codec: 'x264' }) }),
    release({ title: 'Film.1080p.nosize', size: null, seeders: null, parsed: parsed({ resolution: '1080p' }) }),
  ];
  it.each([
    ['two values of a group: either passes', { resolution: ['1080p', '2160p'] }, ['Film.2160p.x265', 'Film.1080p.x265', 'Film.1080p.x264.Extended', 'Film.1080p.nosize']],
    ['groups combine', { resolution: ['1080p', '2160p'], codec: ['x265'] }, ['Film.2160p.x265', 'Film.1080p.x265']],
    ['minimum seeders (missing counts as 0)', { minSeeders: 40 }, ['Film.2160p.x265', 'Film.1080p.x264.Extended', 'Film.720p.x264']],
    ['size range in GB (unknown size is out)', { minSizeGb: 5, maxSizeGb: 10 }, ['Film.1080p.x265', 'Film.1080p.x264.Extended']],
    ['text: every word, any case', { text: ' extended  X264 ' }, ['Film.1080p.x264.Extended']],
    ['all together', { resolution: ['1080p'], minSeeders: 1, maxSizeGb: 8 }, ['Film.1080p.x265']],
  ] as const)('%s', (_, f, want) => {
    const v = visibleReleases(list, { showHidden: false, filters: { ...NO_FILTERS, ...(f as Partial<Filters>) }, sort: 'score' });
    expect(titles(v.releases)).toEqual(want);
    expect(v.filteredOut).toBe(list.length - want.length);
  });

  // The size filters compare what the list shows: a release listed as "13.0 GB" passes "Max GB 13".
  it.each([
    [{ maxSizeGb: 13 }, 13e9, '13.0 GB', true],
    [{ maxSizeGb: 13 }, 13.04e9, '13.0 GB', true],
    [{ maxSizeGb: 13 }, 13.06e9, '13.1 GB', false],
    [{ maxSizeGb: 0.3 }, 300e6, '300 MB', true],
    [{ maxSizeGb: 0.3 }, 300.4e6, '300 MB', true],
    [{ maxSizeGb: 0.3 }, 300.6e6, '301 MB', false],
    [{ minSizeGb: 1 }, 999.95e6, '1.0 GB', true],
    [{ minSizeGb: 1 }, 999.4e6, '999 MB', false],
    [{ minSizeGb: 13, maxSizeGb: 13 }, 12.96e9, '13.0 GB', true],
    [{ maxSizeGb: 13 }, 0, '—', false],
  ] as const)('%j with a release of %s bytes, shown as %s: kept %s', (f, size, shown, kept) => {
    const r = release({ title: 'Film', size });
    expect(formatSize(r.size)).toBe(shown);
    const v = visibleReleases([r], { showHidden: false, filters: { ...NO_FILTERS, ...f }, sort: 'score' });
    expect(v.releases.length === 1).toBe(kept);
  });

  it('Clear filters empties every filter', () => {
    fakeCore({});
    const s = makeStore();
    s.getState().setFilter('source', 'Remux');
    s.getState().setFilterValues({ minSeeders: 5, minSizeGb: 1, maxSizeGb: 2, text: 'x' });
    s.getState().clearFilters();
    expect(s.getState().filters).toEqual(NO_FILTERS);
  });
});

describe('kept across reloads', () => {
  it('sort, filters and kind survive a new store; the query does not', () => {
    fakeCore({});
    const a = makeStore();
    a.getState().setKind('tv');
    a.getState().sortBy('seeders');
    a.getState().sortBy('seeders');
    a.getState().setFilter('resolution', '2160p');
    a.getState().setFilter('resolution', '1080p');
    a.getState().setFilterValues({ minSeeders: 10, maxSizeGb: 30, text: 'remux' });
    a.getState().setQuery('dune');
    const b = makeStore();
    expect(b.getState().kind).toBe('tv');
    expect([b.getState().sort, b.getState().sortDir]).toEqual(['seeders', 'asc']);
    expect(b.getState().filters).toEqual({ ...NO_FILTERS, resolution: ['2160p', '1080p'], minSeeders: 10, maxSizeGb: 30, text: 'remux' });
    expect(b.getState().query).toBe('');
  });

  it('a search for an episode runs as TV but leaves the chosen kind for later searches', async () => {
    const calls = fakeCore({ search: () => outcome([]) });
    const a = makeStore();
    a.getState().setKind('movies');
    await a.getState().findReleaseForEpisode('Severance', { tvmazeEpId: 1, season: 1, number: 2 });
    expect(a.getState().kind).toBe('tv');
    expect(calls.filter((c) => c.cmd === 'search').map((c) => c.args.kind)).toEqual(['tv']);
    // Changing the sort afterwards keeps the choice too.
    a.getState().sortBy('seeders');
    expect(makeStore().getState().kind).toBe('movies');
    a.getState().goHome();
    expect(a.getState().kind).toBe('movies');
    a.getState().setQuery('dune');
    await a.getState().runSearch();
    expect(calls.filter((c) => c.cmd === 'search').map((c) => c.args.kind)).toEqual(['tv', 'movies']);
  });

  it.each([
    ['not JSON', '{oops'],
    ['not an object', '42'],
    ['wrong values', JSON.stringify({ kind: 'music', sort: 'evil', sortDir: 'up', filters: { resolution: ['480p', 7], minSeeders: -3, text: 5 } })],
  ])('what cannot be read falls back to the defaults: %s', (_, raw) => {
    storage.setItem(PREFS_KEY, raw);
    fakeCore({});
    const s = makeStore();
    expect([s.getState().kind, s.getState().sort, s.getState().sortDir]).toEqual(['all', 'score', 'desc']);
    expect(s.getState().filters).toEqual(NO_FILTERS);
  });
});

describe('already in qBittorrent', () => {
  const held = heldIndex([
    { hash: 'ABCDEF0123456789ABCDEF0123456789ABCDEF01', name: 'Some.Show.S01E02.1080p-GRP' },
  ]);
  it.each([
    ['same hash, other case', { title: 'Other', infoHash: 'abcdef0123456789abcdef0123456789abcdef01' }, true],
    ['hash only in the magnet link', { title: 'Other', infoHash: null, magnetUrl: 'magnet:?xt=urn:btih:ABCDEF0123456789ABCDEF0123456789ABCDEF01&dn=x' }, true],
    ['same name with other separators', { title: 'some show s01e02 1080p GRP', infoHash: null, magnetUrl: null }, true],
    ['neither', { title: 'Some.Show.S01E03.1080p-GRP', infoHash: 'ff', magnetUrl: null }, false],
  ] as const)('%s', (_, over, want) => {
    expect(isHeld(release(over), held)).toBe(want);
  });

  it('grabbing a held release asks first; after a grab the release counts as held', async () => {
    const calls = fakeCore({
      search: () => outcome([release({ title: 'Held.One', infoHash: 'aa' }), release({ title: 'New.One', infoHash: 'bb' })]),
      downloads: () => ({ torrents: [{ hash: 'AA', name: 'whatever' }], transfer: null }),
      grab: (a) => ({ ok: true, detail: `Sent ${String(a.title)}` }),
    });
    const s = makeStore();
    s.getState().setQuery('one');
    await s.getState().runSearch();
    const [heldOne, newOne] = s.getState().results!.releases as [RankedRelease, RankedRelease];
    expect(isHeld(heldOne, s.getState().held)).toBe(true);
    expect(isHeld(newOne, s.getState().held)).toBe(false);

    await s.getState().askGrab(heldOne);
    expect(s.getState().pendingGrab?.title).toBe('Held.One');
    s.getState().cancelGrab();
    expect(calls.filter((c) => c.cmd === 'grab')).toEqual([]);
    await s.getState().askGrab(heldOne);
    await s.getState().confirmGrab();
    expect(calls.filter((c) => c.cmd === 'grab').map((c) => c.args.title)).toEqual(['Held.One']);

    await s.getState().askGrab(newOne);
    expect(s.getState().pendingGrab).toBeNull();
    expect(isHeld(newOne, s.getState().held)).toBe(true);
  });

  it('an unreachable qBittorrent marks nothing and does not fail the search', async () => {
    fakeCore({
      search: () => outcome([release({ title: 'A' })]),
      downloads: () => {
        throw new Error('qBittorrent is not reachable');
      },
    });
    const s = makeStore();
    s.getState().setQuery('a');
    await s.getState().runSearch();
    expect(s.getState().searchError).toBeNull();
    expect(s.getState().held.hashes.size).toBe(0);
  });
});

describe('results as they arrive', () => {
  const report = (id: number, name: string, over: Partial<IndexerOutcome> = {}): IndexerOutcome => ({
    id,
    name,
    count: 1,
    ok: true,
    timedOut: false,
    elapsedMs: 100,
    ...over,
  });
  const progress = (searchId: string, waiting: [number, string][], indexer: IndexerOutcome | null, result: SearchOutcome) =>
    emitEvent('search-progress', { searchId, waiting: waiting.map(([id, name]) => ({ id, name })), indexer, result });

  it('shows each indexer as it answers, ignores other searches, and Stop asks the core', async () => {
    const answer = deferred<SearchOutcome>();
    const calls = fakeCore({
      search: () => answer.promise,
      stop_search: () => true,
      downloads: () => ({ torrents: [], transfer: null }),
    });
    const s = makeStore();
    s.getState().setQuery('dune');
    const running = s.getState().runSearch();
    const id = s.getState().searchId!;
    expect(calls.find((c) => c.cmd === 'search')?.args.searchId).toBe(id);

    progress(id, [
      [1, 'Fast'],
      [2, 'Slow'],
    ], null, outcome([]));
    expect(indexerChips(s.getState().results, s.getState().waiting, s.getState().indexerOrder).map((c) => c.state)).toEqual([
      'waiting',
      'waiting',
    ]);
    const fast = { ...outcome([release({ title: 'Fast.One' })]), indexers: [report(1, 'Fast')] };
    progress(id, [[2, 'Slow']], report(1, 'Fast'), fast);
    progress('an-older-search', [], report(9, 'Old'), outcome([release({ title: 'Stale' })]));
    expect(titles(s.getState().results!.releases)).toEqual(['Fast.One']);
    expect(s.getState().searching).toBe(true);
    const chips = indexerChips(s.getState().results, s.getState().waiting, s.getState().indexerOrder);
    expect(chips.map((c) => [c.name, c.state])).toEqual([
      ['Fast', 'done'],
      ['Slow', 'waiting'],
    ]);

    await s.getState().stopSearch();
    expect(calls.filter((c) => c.cmd === 'stop_search')).toEqual([{ cmd: 'stop_search', args: { searchId: id } }]);
    answer.resolve({ ...fast, indexers: [report(1, 'Fast'), report(2, 'Slow', { ok: false, count: 0, stopped: true })] });
    await running;
    expect(s.getState().searching).toBe(false);
    expect(titles(s.getState().results!.releases)).toEqual(['Fast.One']);
    expect(indexerChips(s.getState().results, s.getState().waiting, s.getState().indexerOrder).map((c) => c.state)).toEqual([
      'done',
      'stopped',
    ]);
    // A late event of the finished search changes nothing.
    progress(id, [], report(2, 'Slow'), outcome([]));
    expect(titles(s.getState().results!.releases)).toEqual(['Fast.One']);
  });

  it('chips keep the order the indexers were asked in and name each failure', () => {
    const results = {
      ...outcome([]),
      indexers: [report(3, 'C', { ok: false, timedOut: true }), report(1, 'A', { ok: false })],
    };
    const chips = indexerChips(results, [{ id: 2, name: 'B' }], [1, 2, 3]);
    expect(chips.map((c) => [c.name, c.state])).toEqual([
      ['A', 'failed'],
      ['B', 'waiting'],
      ['C', 'timedOut'],
    ]);
  });
});

describe('search progress as a screen reader hears it', () => {
  const chips = (...states: ('waiting' | 'done' | 'failed' | 'timedOut' | 'stopped')[]) => states.map((state) => ({ state }));
  it.each([
    [12, chips('done', 'waiting', 'done'), true, false, '12 results, 1 indexer still searching'],
    [0, chips('waiting', 'waiting'), true, false, '0 results, 2 indexers still searching'],
    [1, chips('done', 'stopped'), false, false, '1 result'],
    [30, chips('done', 'timedOut', 'failed'), false, false, '30 results, 2 indexers failed'],
    [0, [], true, false, 'Searching…'],
    [5, chips('done'), false, true, 'Search failed'],
  ])('%i shown, %j, searching %s, failed %s: %s', (shown, c, searching, failed, text) => {
    expect(searchProgressText(shown, c, searching, failed)).toBe(text);
  });
});
