import { describe, expect, it } from 'vitest';
import { makeStore } from '../../app/store';
import { deferred, fakeCore } from '../../testing/fakeCore';
import { outcome, release } from '../../testing/releases';
import { showSummary } from '../../testing/shows';
import type { RankedRelease, SearchOutcome } from './commands';
import { episodeQuery, NO_FILTERS, visibleReleases } from './slice';

describe('visible list', () => {
  const parsed = (p: Partial<RankedRelease['parsed']>) => ({ ...release({ title: 'x' }).parsed, ...p });

  it('hides weak matches unless asked and counts only filter drops as filtered out', () => {
    const list = [
      ...Array.from({ length: 30 }, (_, i) =>
        release({ title: `good ${i}`, parsed: parsed({ resolution: i < 12 ? '1080p' : '720p' }) }),
      ),
      ...Array.from({ length: 10 }, (_, i) =>
        release({ title: `weak ${i}`, relevant: false, parsed: parsed({ resolution: '1080p' }) }),
      ),
    ];
    const hidden = visibleReleases(list, { showHidden: false, filters: NO_FILTERS, sort: 'score' });
    expect(hidden.releases).toHaveLength(30);
    expect(hidden.weak).toBe(10);
    expect(hidden.filteredOut).toBe(0);
    expect(visibleReleases(list, { showHidden: true, filters: NO_FILTERS, sort: 'score' }).releases).toHaveLength(40);

    const filtered = visibleReleases(list, { showHidden: false, filters: { ...NO_FILTERS, resolution: ['1080p'] }, sort: 'score' });
    expect(filtered.releases).toHaveLength(12);
    expect(filtered.filteredOut).toBe(18);
    const all = visibleReleases(list, { showHidden: true, filters: { ...NO_FILTERS, resolution: ['1080p'] }, sort: 'score' });
    expect(all.releases).toHaveLength(22);
    expect(all.filteredOut).toBe(18);
  });

  it('applies every set filter group together', () => {
    const list = [
      release({ title: 'a', parsed: parsed({ resolution: '1080p', codec: 'x265', source: 'WEB-DL' }) }),
      release({ title: 'b', parsed: parsed({ resolution: '1080p', codec: 'x264', source: 'WEB-DL' }) }),
      release({ title: 'c', parsed: parsed({ resolution: '2160p', codec: 'x265', source: 'WEB-DL' }) }),
      release({ title: 'd', parsed: parsed({ resolution: '1080p', codec: 'x265', source: 'BluRay' }) }),
    ];
    const v = visibleReleases(list, { showHidden: false, filters: { ...NO_FILTERS, resolution: ['1080p'], codec: ['x265'], source: ['WEB-DL'] }, sort: 'score' });
    expect(v.releases.map((r) => r.title)).toEqual(['a']);
    expect(v.filteredOut).toBe(3);
  });

  const now = Date.parse('2026-06-01T00:00:00Z');
  it.each([
    ['score', ['hi', 'mid', 'mid2', 'lo', 'none']],
    ['seeders', ['mid', 'mid2', 'hi', 'lo', 'none']],
    ['size', ['lo', 'hi', 'mid', 'mid2', 'none']],
    ['age', ['lo', 'mid2', 'mid', 'none', 'hi']],
  ] as const)('sorts by %s, largest first, ties in result order', (sort, order) => {
    const list = [
      release({ title: 'hi', score: 90, seeders: 5, size: 500, publishDate: 'garbage', age: 40 }),
      release({ title: 'mid', score: 50, seeders: 80, size: 300, publishDate: '2026-05-20T00:00:00Z' }),
      release({ title: 'mid2', score: 50, seeders: 80, size: 300, publishDate: '2026-05-25T00:00:00Z' }),
      release({ title: 'lo', score: 10, seeders: 1, size: 900, publishDate: '2026-05-31T00:00:00Z' }),
      release({ title: 'none', score: -5, seeders: null, size: null, publishDate: null, age: 30 }),
    ];
    expect(visibleReleases(list, { showHidden: false, filters: NO_FILTERS, sort }, now).releases.map((r) => r.title)).toEqual(order);
  });
});

describe('search actions', () => {
  it('ignores a blank query and keeps the landing layout', async () => {
    const calls = fakeCore({});
    const s = makeStore();
    s.getState().setQuery('   ');
    await s.getState().runSearch();
    expect(calls).toHaveLength(0);
    expect(s.getState().hasSearched).toBe(false);
  });

  it('sends the trimmed query with the kind and all indexers', async () => {
    const calls = fakeCore({ search: () => outcome([release({ title: 'A' })]) });
    const s = makeStore();
    s.getState().setQuery('  the expanse ');
    s.getState().setKind('tv');
    await s.getState().runSearch();
    const sent = calls.filter((c) => c.cmd === 'search');
    expect(sent).toEqual([
      { cmd: 'search', args: { query: 'the expanse', kind: 'tv', indexerIds: [], searchId: expect.any(String) } },
    ]);
    expect(s.getState().results?.releases[0]?.title).toBe('A');
    expect(s.getState().searching).toBe(false);
    expect(s.getState().hasSearched).toBe(true);
  });

  it('uses only the newest search answer, even when an older one arrives later', async () => {
    const first = deferred<SearchOutcome>();
    const second = deferred<SearchOutcome>();
    const pending = [first, second];
    fakeCore({ search: () => pending.shift()!.promise });
    const s = makeStore();
    s.getState().setQuery('one');
    const a = s.getState().runSearch();
    s.getState().setQuery('two');
    const b = s.getState().runSearch();
    second.resolve(outcome([release({ title: 'second' })]));
    await b;
    first.resolve(outcome([release({ title: 'first' })]));
    await a;
    expect(s.getState().results?.releases.map((r) => r.title)).toEqual(['second']);
    expect(s.getState().searching).toBe(false);
  });

  it('a late failure of an older search does not replace newer results', async () => {
    const first = deferred<SearchOutcome>();
    let n = 0;
    fakeCore({ search: () => (n++ === 0 ? first.promise : outcome([release({ title: 'new' })])) });
    const s = makeStore();
    s.getState().setQuery('x');
    const a = s.getState().runSearch();
    await s.getState().runSearch();
    first.reject(new Error('late failure'));
    await a;
    expect(s.getState().searchError).toBeNull();
    expect(s.getState().results?.releases).toHaveLength(1);
  });

  it('a failed search shows its error and drops the previous results', async () => {
    let fail = false;
    fakeCore({
      search: () => {
        if (fail) throw new Error('Prowlarr is not configured yet — open Settings');
        return outcome([release({ title: 'A' })]);
      },
    });
    const s = makeStore();
    s.getState().setQuery('x');
    await s.getState().runSearch();
    s.getState().setShowHidden(true);
    fail = true;
    await s.getState().runSearch();
    expect(s.getState()).toMatchObject({
      results: null,
      searchError: { message: 'Prowlarr is not configured yet — open Settings', kind: null, service: null },
      searching: false,
      showHidden: false,
    });
  });

  it('a filter value is added to its group and taken out by choosing it again', () => {
    fakeCore({});
    const s = makeStore();
    s.getState().setFilter('resolution', '1080p');
    s.getState().setFilter('codec', 'x265');
    s.getState().setFilter('resolution', '2160p');
    expect(s.getState().filters).toMatchObject({ resolution: ['1080p', '2160p'], codec: ['x265'], source: [] });
    s.getState().setFilter('resolution', '1080p');
    expect(s.getState().filters.resolution).toEqual(['2160p']);
    s.getState().setFilter('codec', 'x264');
    expect(s.getState().filters.codec).toEqual(['x265', 'x264']);
  });

  it('grabs with the release fields and keeps a state per release', async () => {
    const calls = fakeCore({
      grab: (a) => {
        if (a.title === 'bad') throw new Error('qBittorrent rejected the torrent (duplicate or invalid)');
        return { ok: true, detail: `Sent to qBittorrent: ${String(a.title)}` };
      },
    });
    const s = makeStore();
    const good = release({ title: 'good', kind: 'tv', magnetUrl: null, downloadUrl: 'http://127.0.0.1:1/dl' });
    const bad = release({ title: 'bad', guid: null });
    const pending = s.getState().grab(good);
    expect(s.getState().grabState.good).toBe('loading');
    await Promise.all([pending, s.getState().grab(bad)]);
    expect(calls[0]).toEqual({
      cmd: 'grab',
      args: {
        title: 'good',
        kind: 'tv',
        magnetUrl: null,
        downloadUrl: 'http://127.0.0.1:1/dl',
        size: 1000,
        infoHash: null,
        episode: false,
        indexer: 'IX',
      },
    });
    expect(s.getState().grabState).toEqual({ good: 'done', bad: 'error' });
    expect(s.getState().toasts.map((t) => [t.tone, t.text])).toEqual([
      ['ok', 'Sent to qBittorrent: good'],
      ['bad', 'qBittorrent rejected the torrent (duplicate or invalid)'],
    ]);
  });
});

describe('episode link', () => {
  it.each([
    ["It's Always Sunny in Philadelphia", 3, 7, 'Its Always Sunny in Philadelphia S03E07'],
    ['Quill\u2019s Harbor', 1, 1, 'Quills Harbor S01E01'],
    ['Law & Order: Special Victims Unit', 24, 12, 'Law and Order Special Victims Unit S24E12'],
    ['  Who?  (2005) ', 10, 113, 'Who 2005 S10E113'],
    ['Mr. Robot!', 4, 1, 'Mr Robot S04E01'],
  ])('%s season %i episode %i searches %s', (name, season, number, query) => {
    expect(episodeQuery(name, season, number)).toBe(query);
  });

  const linked = { tvmazeEpId: 307, season: 3, number: 7 };
  const withParsed = (title: string, p: Partial<RankedRelease['parsed']>) =>
    release({ title, kind: 'tv', parsed: { ...release({ title }).parsed, ...p } });

  // A store on the Shows screen with one open show, searching from one of its episodes.
  async function linkedSearch(releases: RankedRelease[], failMark = false) {
    const calls = fakeCore({
      search: () => outcome(releases),
      grab: (a) => ({ ok: true, detail: `Sent to qBittorrent: ${String(a.title)}` }),
      set_episode_state: () => {
        if (failMark) throw new Error('database error: locked');
        return null;
      },
      get_shows: () => [],
      get_show_episodes: () => [],
    });
    const s = makeStore();
    s.getState().setView('shows');
    s.getState().selectShow(showSummary({ tvmazeId: 1, name: "It's Always Sunny" }));
    await s.getState().findReleaseForEpisode("It's Always Sunny", { ...linked, title: 'x' } as typeof linked);
    return { calls, s };
  }

  it('switches to Search with the episode query, kind TV, and closes the open show', async () => {
    const { calls, s } = await linkedSearch([]);
    expect(s.getState()).toMatchObject({
      view: 'search',
      query: 'Its Always Sunny S03E07',
      kind: 'tv',
      selectedShow: null,
      episodeLink: { showName: "It's Always Sunny", episode: linked },
    });
    expect(calls.filter((c) => c.cmd === 'search')).toEqual([
      { cmd: 'search', args: { query: 'Its Always Sunny S03E07', kind: 'tv', indexerIds: [], searchId: expect.any(String) } },
    ]);
  });

  it.each([
    ['the episode itself', withParsed('Sunny.S03E07.1080p', { season: 3, episode: 7 }), true],
    ['a pack of its season', withParsed('Sunny S03 1080p', { season: 3, seasonPack: true }), true],
    ['the same episode of another season', withParsed('Sunny.S02E07', { season: 2, episode: 7 }), false],
    ['another episode of its season', withParsed('Sunny.S03E08', { season: 3, episode: 8 }), false],
    ['a pack of another season', withParsed('Sunny S02 1080p', { season: 2, seasonPack: true }), false],
    ['a release without a season', withParsed('Sunny.Movie.2020', {}), false],
  ])('grabbing %s marks the episode: %s', async (_what, r, marks) => {
    const { calls, s } = await linkedSearch([r]);
    calls.length = 0;
    await s.getState().grab(r);
    const marked = calls.filter((c) => c.cmd === 'set_episode_state');
    if (marks) {
      expect(marked).toEqual([{ cmd: 'set_episode_state', args: { tvmazeEpId: 307, newState: 'grabbed', grabbedTitle: r.title } }]);
      expect(calls.at(-1)).toEqual({ cmd: 'get_shows', args: {} });
      expect(s.getState().episodeLink).toBeNull();
    } else {
      expect(marked).toEqual([]);
      expect(s.getState().episodeLink).not.toBeNull();
    }
    expect(s.getState().grabState[r.title]).toBe('done');
  });

  it('typing after an episode search drops the link, so a later grab marks nothing', async () => {
    const r = withParsed('Sunny.S03E07.720p', { season: 3, episode: 7 });
    const { calls, s } = await linkedSearch([r]);
    s.getState().setQuery('Its Always Sunny S03E07 720p');
    expect(s.getState().episodeLink).toBeNull();
    await s.getState().grab(r);
    expect(calls.filter((c) => c.cmd === 'set_episode_state')).toEqual([]);
  });

  it('Home on Search drops the link with the rest of the search', async () => {
    const { s } = await linkedSearch([]);
    s.getState().goHome();
    expect(s.getState().episodeLink).toBeNull();
  });

  it('a failed grab marks nothing; a failed mark leaves the grab done without another toast', async () => {
    const r = withParsed('Sunny.S03E07.1080p', { season: 3, episode: 7 });
    const failing = await linkedSearch([r], true);
    await failing.s.getState().grab(r);
    expect(failing.s.getState().grabState[r.title]).toBe('done');
    expect(failing.s.getState().toasts.map((t) => t.tone)).toEqual(['ok']);

    const { calls, s } = await linkedSearch([r]);
    fakeCore({
      grab: () => {
        throw new Error('qBittorrent rejected the torrent (duplicate or invalid)');
      },
    });
    await s.getState().grab(r);
    expect(calls.filter((c) => c.cmd === 'set_episode_state')).toEqual([]);
    expect(s.getState().episodeLink).not.toBeNull();
  });
});
