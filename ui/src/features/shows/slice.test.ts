import { describe, expect, it, vi } from 'vitest';
import { detectTransport } from '../../app/bridge';
import { makeStore } from '../../app/store';
import { deferred, emitEvent, fakeCore } from '../../testing/fakeCore';
import { showSummary, tvCore, type CatalogShow } from '../../testing/shows';
import type { EpisodePick, ShowSummary } from './commands';
import { CYCLE_EVENT, POLL_MS } from './slice';

const catalog = (): CatalogShow[] => [
  {
    id: 1,
    name: 'Severance',
    episodes: [
      { id: 101, season: 1, number: 1, aired: true },
      { id: 102, season: 1, number: 2, aired: true },
      { id: 201, season: 2, number: 1, aired: true },
      { id: 202, season: 2, number: 2, aired: false },
    ],
  },
  { id: 2, name: 'Andor', episodes: [{ id: 301, season: 1, number: 1, aired: true }] },
];

// A store over the in-memory TV core, with what is followed already.
async function setup(follow: [number, boolean][] = []) {
  const core = tvCore(catalog());
  for (const [id, backfill] of follow) core.handlers.follow_show!({ tvmazeId: id, backfill, seasons: null });
  const calls = fakeCore(core.handlers);
  const s = makeStore();
  await s.getState().loadShows();
  calls.length = 0;
  return { core, calls, s };
}

const toasts = (s: ReturnType<typeof makeStore>) => s.getState().toasts.map((t) => [t.tone, t.text]);
const names = (s: ReturnType<typeof makeStore>) => s.getState().shows.map((x) => x.name);
const settle = () => new Promise((r) => setTimeout(r, 0));

describe('shows list', () => {
  it('follows with the backfill choice and no season list, says so and lists the show', async () => {
    const { calls, s } = await setup();
    expect(s.getState().showsLoaded).toBe(true);
    await s.getState().followShow(1, { monitor: 'future', qualityJson: null, savePathOverride: null });
    expect(calls[0]).toEqual({
      cmd: 'follow_show',
      args: { tvmazeId: 1, backfill: false, seasons: null, monitor: 'future', qualityJson: null, savePathOverride: null },
    });
    expect(toasts(s)).toEqual([['ok', 'Following Severance']]);
    expect(s.getState().shows).toMatchObject([{ name: 'Severance', total: 0, wanted: 0 }]);
    await s.getState().followShow(2, { monitor: 'all', qualityJson: null, savePathOverride: null });
    expect(names(s)).toEqual(['Andor', 'Severance']);
    expect(s.getState().shows[0]).toMatchObject({ total: 1, wanted: 1 });
  });

  it('a failed follow shows its error and lists nothing new', async () => {
    const { calls, s } = await setup();
    await s.getState().followShow(99, { monitor: 'all', qualityJson: null, savePathOverride: null });
    expect(toasts(s)).toEqual([['bad', 'TVmaze error 404: not found']]);
    expect(calls.map((c) => c.cmd)).toEqual(['follow_show']);
    expect(s.getState().shows).toEqual([]);
  });

  it('a reload replaces the open show with its new record, or closes it when it is gone', async () => {
    const { core, s } = await setup([[1, true], [2, true]]);
    s.getState().selectShow(s.getState().shows[1]!);
    core.handlers.set_episode_state!({ tvmazeEpId: 101, newState: 'downloaded', grabbedTitle: null });
    await s.getState().loadShows();
    expect(s.getState().selectedShow).toMatchObject({ name: 'Severance', downloaded: 1, wanted: 2 });
    expect(s.getState().selectedShow).toBe(s.getState().shows[1]);
    core.handlers.unfollow_show!({ tvmazeId: 1 });
    await s.getState().loadShows();
    expect(s.getState().selectedShow).toBeNull();
  });

  it('unfollowing the open show closes its panel and removes its card', async () => {
    const { calls, s } = await setup([[1, true], [2, true]]);
    s.getState().selectShow(s.getState().shows[1]!);
    await s.getState().unfollowShow(1);
    expect(calls.filter((c) => c.cmd === 'unfollow_show')).toEqual([{ cmd: 'unfollow_show', args: { tvmazeId: 1 } }]);
    expect(s.getState().selectedShow).toBeNull();
    expect(s.getState().episodes).toBeNull();
    expect(names(s)).toEqual(['Andor']);
  });

  it('an older list arriving after a newer one is dropped', async () => {
    const first = deferred<ShowSummary[]>();
    let n = 0;
    fakeCore({ get_shows: () => (n++ === 0 ? first.promise : [showSummary({ tvmazeId: 2, name: 'new' })]) });
    const s = makeStore();
    const a = s.getState().loadShows();
    await s.getState().loadShows();
    first.resolve([showSummary({ tvmazeId: 1, name: 'old' })]);
    await a;
    expect(names(s)).toEqual(['new']);
  });

  it('failures: the list shows a bad toast, the activity log shows nothing', async () => {
    fakeCore({
      get_shows: () => {
        throw new Error('database error: disk I/O error');
      },
      get_activity: () => {
        throw new Error('database error: locked');
      },
    });
    const s = makeStore();
    await s.getState().loadShows();
    await s.getState().loadActivity();
    expect(toasts(s)).toEqual([['bad', 'database error: disk I/O error']]);
    expect(s.getState().showsLoaded).toBe(false);
    expect(s.getState().activity).toEqual([]);
  });

  it('reads shows and activity every 15 s and after each cycle while watched, and stops when left', async () => {
    vi.useFakeTimers();
    try {
      // The core's events come in through a desktop window's bridge; calls go to the fake core.
      const win = { webkit: { messageHandlers: { veltrin: { postMessage: () => {} } } } } as unknown as Window;
      detectTransport(win);
      const cycleEnds = () => win.__veltrin!.event(CYCLE_EVENT, { grabs: 1 });
      const { core, calls, s } = await setup([[2, true]]);
      const stop = s.getState().watchShows();
      await vi.advanceTimersByTimeAsync(0);
      expect(calls.map((c) => c.cmd).sort()).toEqual(['get_activity', 'get_shows']);
      expect(s.getState().activity).toEqual(core.activity);
      await vi.advanceTimersByTimeAsync(POLL_MS - 1);
      expect(calls).toHaveLength(2);
      await vi.advanceTimersByTimeAsync(1);
      expect(calls).toHaveLength(4);
      cycleEnds();
      await vi.advanceTimersByTimeAsync(0);
      expect(calls.slice(4).map((c) => c.cmd).sort()).toEqual(['get_activity', 'get_shows']);
      stop();
      cycleEnds();
      await vi.advanceTimersByTimeAsync(POLL_MS * 3);
      expect(calls).toHaveLength(6);
      expect(POLL_MS).toBe(15_000);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('show panel', () => {
  it('opening a show reads its episodes; an answer for a show no longer open is dropped', async () => {
    const slow = deferred<unknown>();
    const { core, s } = await setup([[1, true], [2, true]]);
    fakeCore({ ...core.handlers, get_show_episodes: (a) => (a.tvmazeId === 1 ? slow.promise : core.handlers.get_show_episodes!(a)) });
    const [andor, severance] = s.getState().shows;
    s.getState().selectShow(severance!);
    s.getState().selectShow(andor!);
    await settle();
    slow.resolve(core.handlers.get_show_episodes!({ tvmazeId: 1 }));
    await settle();
    expect(s.getState().selectedShow?.name).toBe('Andor');
    expect(s.getState().episodes?.map((e) => e.tvmazeEpId)).toEqual([301]);
  });

  it('an episode action updates its row in place and reloads the shows; a refusal keeps the row', async () => {
    const { calls, s } = await setup([[1, true]]);
    s.getState().selectShow(s.getState().shows[0]!);
    await settle();
    const ep = s.getState().episodes!.find((e) => e.tvmazeEpId === 102)!;
    calls.length = 0;
    await s.getState().setEpisodeState(ep, 'ignored');
    expect(calls).toEqual([
      { cmd: 'set_episode_state', args: { tvmazeEpId: 102, newState: 'ignored', grabbedTitle: null } },
      { cmd: 'get_shows', args: {} },
    ]);
    expect(s.getState().episodes!.find((e) => e.tvmazeEpId === 102)!.state).toBe('ignored');
    expect(s.getState().selectedShow).toMatchObject({ wanted: 2, total: 2 });

    const ignored = s.getState().episodes!.find((e) => e.tvmazeEpId === 102)!;
    await s.getState().setEpisodeState(ignored, 'upcoming' as 'wanted');
    expect(toasts(s)).toEqual([['bad', 'invalid episode state upcoming']]);
    expect(s.getState().episodes!.find((e) => e.tvmazeEpId === 102)!.state).toBe('ignored');
  });

  it.each([
    ['wanted', 1, [101, 102]],
    ['ignored', 2, [201]],
  ] as const)('"%s" for a whole season sets its aired episodes one by one, then reloads', async (state, season, changed) => {
    const { core, calls, s } = await setup([[1, false]]);
    core.handlers.set_episode_state!({ tvmazeEpId: 201, newState: 'wanted', grabbedTitle: null });
    s.getState().selectShow(s.getState().shows[0]!);
    await settle();
    calls.length = 0;
    const eps = s.getState().episodes!.filter((e) => e.season === season);
    await s.getState().setSeasonState(eps, state);
    expect(calls.filter((c) => c.cmd === 'set_episode_state').map((c) => c.args.tvmazeEpId)).toEqual(changed);
    expect(calls.filter((c) => c.cmd !== 'set_episode_state').map((c) => c.cmd).sort()).toEqual(['get_show_episodes', 'get_shows']);
    for (const id of changed) expect(core.episodes.get(id)!.state).toBe(state);
    expect(core.episodes.get(202)!.state).toBe('upcoming');
  });

  it('"Want all" on a season that has not aired calls nothing, then reloads', async () => {
    const { calls, s } = await setup([[1, true]]);
    s.getState().selectShow(s.getState().shows[0]!);
    await settle();
    calls.length = 0;
    await s.getState().setSeasonState(s.getState().episodes!.filter((e) => e.tvmazeEpId === 202), 'wanted');
    expect(calls.map((c) => c.cmd).sort()).toEqual(['get_show_episodes', 'get_shows']);
  });

  it('refresh reloads episodes and shows, then says so; a refreshed aired episode becomes wanted', async () => {
    const { core, s } = await setup([[1, true]]);
    s.getState().selectShow(s.getState().shows[0]!);
    await settle();
    core.air(202);
    await s.getState().refreshShow();
    expect(s.getState().episodes!.find((e) => e.tvmazeEpId === 202)!.state).toBe('wanted');
    expect(s.getState().selectedShow?.wanted).toBe(4);
    expect(toasts(s)).toEqual([['ok', 'Severance refreshed from TVmaze']]);
  });

  it('preview answers the picks, or null with a bad toast', async () => {
    const { core, s } = await setup([[1, true]]);
    const pick = {
      showId: 1,
      showName: 'Severance',
      season: 1,
      episodes: [1, 2],
      epIds: [101, 102],
      title: 'Severance.S01.1080p.WEB-DL.x265',
      indexer: 'IX',
      size: 12_300_000_000,
      seeders: null,
      isPack: true,
      magnetUrl: null,
      downloadUrl: null,
    };
    core.setPicks(1, [pick]);
    s.getState().selectShow(s.getState().shows[0]!);
    expect(await s.getState().previewGrabs()).toEqual([pick]);
    s.getState().selectShow(showSummary({ tvmazeId: 7, name: 'Gone' }));
    expect(await s.getState().previewGrabs()).toBeNull();
    expect(toasts(s).at(-1)).toEqual(['bad', 'show not followed']);
  });

  it('an open preview is read again after "Ignore all", "Want all", an episode action and a refresh', async () => {
    const { core, calls, s } = await setup([[1, true]]);
    // The core's preview: one pick per wanted episode of the show, as the planner would find.
    core.handlers.preview_show_grabs = ({ tvmazeId }) =>
      [...core.episodes.values()]
        .filter((e) => e.showId === tvmazeId && e.state === 'wanted')
        .map((e): EpisodePick => ({
          showId: e.showId,
          showName: 'Severance',
          season: e.season,
          episodes: [e.number],
          epIds: [e.tvmazeEpId],
          title: `Severance.S0${e.season}E0${e.number}`,
          indexer: null,
          size: 1e9,
          seeders: 5,
          isPack: false,
          magnetUrl: null,
          downloadUrl: null,
        }));
    const shown = () => s.getState().preview?.flatMap((p) => p.epIds);
    s.getState().selectShow(s.getState().shows[0]!);
    await settle();
    // Without a preview open, a change reads none.
    calls.length = 0;
    await s.getState().setEpisodeState(s.getState().episodes!.find((e) => e.tvmazeEpId === 201)!, 'ignored');
    await settle();
    expect(calls.filter((c) => c.cmd === 'preview_show_grabs')).toEqual([]);

    await s.getState().previewGrabs();
    expect(shown()).toEqual([101, 102]);
    await s.getState().setSeasonState(s.getState().episodes!.filter((e) => e.season === 1), 'ignored');
    await settle();
    expect(shown()).toEqual([]);
    await s.getState().setSeasonState(s.getState().episodes!.filter((e) => e.season === 2), 'wanted');
    await settle();
    expect(shown()).toEqual([201]);
    await s.getState().setEpisodeState(s.getState().episodes!.find((e) => e.tvmazeEpId === 101)!, 'wanted');
    await settle();
    expect(shown()).toEqual([101, 201]);
    core.air(202);
    await s.getState().refreshShow();
    await settle();
    expect(shown()).toEqual([101, 201, 202]);
    expect(s.getState().previewing).toBe(false);

    // Closed, or another show opened: nothing is read again.
    s.getState().closePreview();
    calls.length = 0;
    await s.getState().setSeasonState(s.getState().episodes!.filter((e) => e.season === 1), 'wanted');
    await settle();
    expect(calls.filter((c) => c.cmd === 'preview_show_grabs')).toEqual([]);
    expect(s.getState().preview).toBeNull();
  });

  it('an older preview arriving after the show was left is dropped', async () => {
    const slow = deferred<unknown>();
    const { core, s } = await setup([[1, true], [2, true]]);
    core.handlers.preview_show_grabs = () => slow.promise;
    const [andor, severance] = s.getState().shows;
    s.getState().selectShow(severance!);
    const reading = s.getState().previewGrabs();
    expect(s.getState().previewing).toBe(true);
    s.getState().selectShow(andor!);
    slow.resolve([]);
    await reading;
    expect(s.getState().preview).toBeNull();
    expect(s.getState().previewing).toBe(false);
  });

  it.each([
    ['before', { grabs: 0, shows: 0, failed: 0, message: 'Checked 0 shows · 0 grabbed · 0 failed' }, 'ok'],
    ['after', { grabs: 2, shows: 12, failed: 1, message: 'Checked 12 shows · 2 grabbed · 1 failed' }, 'bad'],
  ] as const)('"Check now" says the cycle\'s result when it ends (%s the command answers)', async (when, result, tone) => {
    const { core, calls, s } = await setup();
    core.handlers.run_scheduler_now = () => {
      if (when === 'before') emitEvent(CYCLE_EVENT, result);
      return null;
    };
    expect(await s.getState().checkNow()).toBe(true);
    if (when === 'after') emitEvent(CYCLE_EVENT, result);
    expect(toasts(s)).toEqual([
      ['ok', 'Scheduler cycle started — watch the activity log'],
      [tone, result.message],
    ]);
    expect(calls.filter((c) => c.cmd === 'get_activity')).toHaveLength(2);
    // A cycle nobody asked for (the timer's) says nothing.
    emitEvent(CYCLE_EVENT, result);
    expect(toasts(s)).toHaveLength(2);
  });

  it('a "Check now" that failed to start waits for no result', async () => {
    fakeCore({
      run_scheduler_now: () => {
        throw new Error('database error: locked');
      },
      get_activity: () => [],
    });
    const s = makeStore();
    expect(await s.getState().checkNow()).toBe(false);
    emitEvent(CYCLE_EVENT, { grabs: 0, shows: 1, failed: 0, message: 'Checked 1 show · 0 grabbed · 0 failed' });
    expect(toasts(s)).toEqual([['bad', 'database error: locked']]);
  });

  it('"Check now" starts a cycle and says so, or shows the error', async () => {
    const { core, s } = await setup();
    expect(await s.getState().checkNow()).toBe(true);
    expect(core.cycles()).toBe(1);
    expect(toasts(s)).toEqual([['ok', 'Scheduler cycle started — watch the activity log']]);
    fakeCore({
      run_scheduler_now: () => {
        throw new Error('database error: locked');
      },
    });
    expect(await s.getState().checkNow()).toBe(false);
    expect(toasts(s).at(-1)).toEqual(['bad', 'database error: locked']);
  });
});

describe('the wanted list', () => {
  it('searches one episode at a time, counting, and keeps each row with what its search found', async () => {
    const gates = [deferred<unknown>(), deferred<unknown>(), deferred<unknown>()];
    let n = 0;
    const calls = fakeCore({
      get_wanted: () => [],
      get_shows: () => [],
      search_wanted: (args) => {
        const id = (args.tvmazeEpIds as number[])[0]!;
        return gates[n++]!.promise.then((answer) => (answer === 'throw' ? Promise.reject(new Error('Prowlarr error 500')) : [{ tvmazeEpId: id, ...(answer as object) }]));
      },
    });
    const s = makeStore();
    const run = s.getState().searchWanted([11, 12, 13]);
    await settle();
    expect(s.getState().wantedRun).toEqual({ done: 0, total: 3 });
    expect(s.getState().wantedResults[11]).toEqual({ kind: 'searching' });
    // A second start while one runs does nothing.
    await s.getState().searchWanted([99]);
    gates[0]!.resolve({ grabbedTitle: 'HL.S01E01.1080p', error: null });
    await settle();
    expect(s.getState().wantedRun).toEqual({ done: 1, total: 3 });
    gates[1]!.resolve({ grabbedTitle: null, error: null });
    await settle();
    gates[2]!.resolve('throw');
    await run;
    expect(calls.filter((c) => c.cmd === 'search_wanted').map((c) => c.args)).toEqual([
      { tvmazeEpIds: [11] },
      { tvmazeEpIds: [12] },
      { tvmazeEpIds: [13] },
    ]);
    expect(s.getState().wantedRun).toBeNull();
    expect(s.getState().wantedResults).toEqual({
      11: { kind: 'grabbed', title: 'HL.S01E01.1080p' },
      12: { kind: 'nothing' },
      13: { kind: 'error', message: 'Prowlarr error 500' },
    });
    // The counts are read again once the run ends.
    expect(calls.at(-1)!.cmd).toBe('get_shows');
  });

  it('reads the shows for the rail only while nothing has been read, and quietly', async () => {
    fakeCore({
      get_shows: () => {
        throw new Error('database error: locked');
      },
    });
    const s = makeStore();
    await s.getState().peekShows();
    expect(toasts(s)).toEqual([]);
    const calls = fakeCore({ get_shows: () => [showSummary({ tvmazeId: 1, name: 'A', wanted: 3 })] });
    await s.getState().peekShows();
    expect(s.getState().shows.map((x) => x.wanted)).toEqual([3]);
    await s.getState().peekShows();
    expect(calls).toHaveLength(1);
  });
});
