import { describe, expect, it } from 'vitest';
import type { Torrent } from './commands';
import {
  DEFAULT_SORT,
  filterCounts,
  matchesFilter,
  nextSort,
  sortTorrents,
  visibleTorrents,
  type SortKey,
  type StateFilter,
} from './table';

function torrent(name: string, over: Partial<Torrent> = {}): Torrent {
  return {
    hash: name.padEnd(40, '0'),
    name,
    size: 0,
    progress: 0,
    dlspeed: 0,
    upspeed: 0,
    eta: 8_640_000,
    state: 'downloading',
    category: '',
    save_path: '/d',
    added_on: 0,
    num_seeds: 0,
    num_leechs: 0,
    ratio: 0,
    content_path: '',
    ...over,
  };
}

const names = (ts: Torrent[]) => ts.map((t) => t.name);

describe('state filters', () => {
  it.each([
    ['downloading', ['downloading']],
    ['forcedDL', ['downloading']],
    ['metaDL', ['downloading']],
    ['queuedDL', ['downloading']],
    ['stalledDL', ['downloading', 'stalled']],
    ['uploading', ['seeding']],
    ['stalledUP', ['seeding']],
    ['forcedUP', ['seeding']],
    ['pausedDL', ['stopped']],
    ['stoppedDL', ['stopped']],
    ['pausedUP', ['stopped']],
    ['stoppedUP', ['stopped']],
    ['error', ['errored']],
    ['missingFiles', ['errored']],
    ['moving', []],
  ] as const)('%s falls under %j besides all', (state, want) => {
    const t = torrent('x', { state });
    const all: StateFilter[] = ['all', 'downloading', 'seeding', 'stopped', 'stalled', 'errored'];
    expect(all.filter((f) => matchesFilter(t, f))).toEqual(['all', ...want]);
  });

  it('counts each filter', () => {
    const ts = ['stalledDL', 'downloading', 'stoppedUP', 'stalledUP', 'error'].map((state, i) => torrent(`t${i}`, { state }));
    expect(filterCounts(ts)).toEqual({ all: 5, downloading: 2, seeding: 1, stopped: 1, stalled: 1, errored: 1 });
  });
});

describe('sorting', () => {
  // Each column with three torrents whose order is known; the ascending order is a, b, c.
  const cases: [SortKey, Partial<Torrent>[]][] = [
    ['name', [{ name: 'alpha 2' }, { name: 'Alpha 10' }, { name: 'beta' }]],
    ['size', [{ size: 1 }, { size: 2048 }, { size: 3e9 }]],
    ['progress', [{ progress: 0 }, { progress: 0.5 }, { progress: 1 }]],
    ['state', [{ state: 'downloading' }, { state: 'error' }, { state: 'uploading' }]],
    ['dlspeed', [{ dlspeed: 0 }, { dlspeed: 10 }, { dlspeed: 20 }]],
    ['upspeed', [{ upspeed: 0 }, { upspeed: 10 }, { upspeed: 20 }]],
    ['eta', [{ eta: 5 }, { eta: 3600 }, { eta: 8_640_000 }]],
    ['peers', [{ num_seeds: 1, num_leechs: 9 }, { num_seeds: 2, num_leechs: 0 }, { num_seeds: 2, num_leechs: 5 }]],
    ['ratio', [{ ratio: 0 }, { ratio: 0.5 }, { ratio: 2 }]],
    ['category', [{ category: '' }, { category: 'movies' }, { category: 'veltrin' }]],
    ['added', [{ added_on: 100 }, { added_on: 200 }, { added_on: 300 }]],
  ];

  it.each(cases)('%s sorts both ways', (key, overs) => {
    const [a, b, c] = overs.map((o, i) => torrent(o.name ?? ['a', 'b', 'c'][i]!, o));
    const shuffled = [b!, c!, a!];
    expect(sortTorrents(shuffled, { key, dir: 'asc' })).toEqual([a, b, c]);
    expect(sortTorrents(shuffled, { key, dir: 'desc' })).toEqual([c, b, a]);
  });

  it('keeps the answer order among equals in either direction', () => {
    const ts = ['n1', 'n2', 'n3'].map((n) => torrent(n, { size: 5 }));
    expect(names(sortTorrents(ts, { key: 'size', dir: 'asc' }))).toEqual(['n1', 'n2', 'n3']);
    expect(names(sortTorrents(ts, { key: 'size', dir: 'desc' }))).toEqual(['n1', 'n2', 'n3']);
  });

  it('a header click turns the same column around and starts another in its natural direction', () => {
    expect(DEFAULT_SORT).toEqual({ key: 'added', dir: 'desc' });
    expect(nextSort(DEFAULT_SORT, 'added')).toEqual({ key: 'added', dir: 'asc' });
    expect(nextSort(DEFAULT_SORT, 'name')).toEqual({ key: 'name', dir: 'asc' });
    expect(nextSort({ key: 'name', dir: 'asc' }, 'size')).toEqual({ key: 'size', dir: 'desc' });
  });
});

describe('visible rows', () => {
  const ts = [
    torrent('Show.S01E01.1080p', { state: 'stalledDL', size: 3 }),
    torrent('Show.S01E02.720p', { state: 'uploading', size: 1 }),
    torrent('Movie.2160p', { state: 'stoppedUP', size: 2 }),
    torrent('show.s02e01.1080P', { state: 'stalledUP', size: 4 }),
  ];

  it('the filter, every word of the search and the sort combine', () => {
    expect(names(visibleTorrents(ts, { filter: 'all', text: '', sort: DEFAULT_SORT }))).toEqual(names(ts));
    expect(names(visibleTorrents(ts, { filter: 'seeding', text: '', sort: { key: 'size', dir: 'desc' } }))).toEqual([
      'show.s02e01.1080P',
      'Show.S01E02.720p',
    ]);
    expect(names(visibleTorrents(ts, { filter: 'all', text: ' 1080p  SHOW ', sort: { key: 'size', dir: 'asc' } }))).toEqual([
      'Show.S01E01.1080p',
      'show.s02e01.1080P',
    ]);
    expect(names(visibleTorrents(ts, { filter: 'stalled', text: '1080p', sort: DEFAULT_SORT }))).toEqual(['Show.S01E01.1080p']);
    expect(visibleTorrents(ts, { filter: 'errored', text: '', sort: DEFAULT_SORT })).toEqual([]);
  });
});
