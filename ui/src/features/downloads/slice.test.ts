import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CoreError } from '../../app/bridge';
import { makeStore } from '../../app/store';
import { deferred, fakeCore } from '../../testing/fakeCore';
import type { DownloadsAnswer, Torrent } from './commands';
import { POLL_MS } from './slice';

function torrent(over: Partial<Torrent> = {}): Torrent {
  return {
    hash: 'a'.repeat(40),
    name: 'Some.Show.S01E01.1080p',
    size: 1000,
    progress: 0.5,
    dlspeed: 0,
    upspeed: 0,
    eta: 0,
    state: 'downloading',
    category: 'veltrin',
    save_path: '/media/tv',
    added_on: 0,
    num_seeds: 1,
    num_leechs: 0,
    ratio: 0,
    content_path: '/media/tv/Some.Show.S01E01.1080p.mkv',
    ...over,
  };
}

const answer = (...torrents: Torrent[]): DownloadsAnswer => ({ torrents, transfer: null });

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('polling', () => {
  it('asks at once and every 2 s; a failed check keeps the last answer beside the error', async () => {
    let fail = false;
    const calls = fakeCore({
      downloads: () => {
        if (fail) throw new CoreError({ message: 'network error: connection refused', kind: 'http', service: 'qbit' });
        return answer(torrent());
      },
    });
    const s = makeStore();
    const stop = s.getState().watchDownloads();
    await vi.waitFor(() => expect(s.getState().downloads?.torrents).toHaveLength(1));
    expect(calls).toEqual([{ cmd: 'downloads', args: { all: false } }]);
    fail = true;
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(calls).toHaveLength(2);
    // Kept with the kind and service the core named, for the error panel.
    expect(s.getState().downloadsError).toEqual({ message: 'network error: connection refused', kind: 'http', service: 'qbit' });
    expect(s.getState().downloads?.torrents).toHaveLength(1);
    fail = false;
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(s.getState().downloadsError).toBeNull();
    stop();
    await vi.advanceTimersByTimeAsync(POLL_MS * 3);
    expect(calls).toHaveLength(3);
  });

  it('a new scope asks at once, and a late answer for the old scope is dropped', async () => {
    const old = deferred<DownloadsAnswer>();
    const calls = fakeCore({ downloads: (a) => (a.all ? answer(torrent({ hash: 'b'.repeat(40) })) : old.promise) });
    const s = makeStore();
    s.getState().watchDownloads();
    s.getState().setDownloadsScope('all');
    expect(calls.map((c) => c.args)).toEqual([{ all: false }, { all: true }]);
    await vi.waitFor(() => expect(s.getState().downloads?.torrents[0]?.hash).toBe('b'.repeat(40)));
    old.resolve(answer(torrent()));
    await vi.advanceTimersByTimeAsync(0);
    expect(s.getState().downloads?.torrents[0]?.hash).toBe('b'.repeat(40));
    expect(s.getState().downloadsScope).toBe('all');
  });

  it('a new watch starts from a fresh screen, and the stop of an earlier watch leaves it running', async () => {
    const calls = fakeCore({ downloads: () => answer(torrent()) });
    const s = makeStore();
    const first = s.getState().watchDownloads();
    s.getState().setDownloadsScope('all');
    await vi.waitFor(() => expect(s.getState().downloads).not.toBeNull());
    first();
    s.getState().watchDownloads();
    const second = s.getState().watchDownloads();
    first();
    expect(s.getState()).toMatchObject({ downloadsScope: 'veltrin', downloads: null, downloadsError: null });
    const before = calls.length;
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(calls.length).toBe(before + 1);
    second();
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(calls.length).toBe(before + 1);
  });

  it('a scope change while no screen watches asks nothing', async () => {
    const calls = fakeCore({ downloads: () => answer() });
    const s = makeStore();
    s.getState().setDownloadsScope('all');
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(calls).toEqual([]);
  });
});

describe('poll ordering', () => {
  it('a poll waits for the previous answer, however long it takes', async () => {
    const slow = deferred<DownloadsAnswer>();
    const calls = fakeCore({ downloads: () => (calls.length === 1 ? slow.promise : answer(torrent())) });
    const s = makeStore();
    s.getState().watchDownloads();
    await vi.advanceTimersByTimeAsync(POLL_MS * 5);
    expect(calls).toHaveLength(1);
    slow.resolve(answer());
    await vi.advanceTimersByTimeAsync(0);
    expect(s.getState().downloads?.torrents).toEqual([]);
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(calls).toHaveLength(2);
    await vi.waitFor(() => expect(s.getState().downloads?.torrents).toHaveLength(1));
  });

  it('an action asks again once the poll in flight has answered, never beside it', async () => {
    const answers: ReturnType<typeof deferred<DownloadsAnswer>>[] = [];
    const calls = fakeCore({
      downloads: () => {
        const d = deferred<DownloadsAnswer>();
        answers.push(d);
        return d.promise;
      },
      torrent_action: () => null,
    });
    const s = makeStore();
    s.getState().watchDownloads();
    await s.getState().torrentAction(torrent(), 'stop');
    expect(calls.filter((c) => c.cmd === 'downloads')).toHaveLength(1);
    answers[0]!.resolve(answer(torrent({ state: 'downloading' })));
    await vi.advanceTimersByTimeAsync(0);
    // The follow-up goes out at once, not after the two seconds.
    expect(calls.filter((c) => c.cmd === 'downloads')).toHaveLength(2);
    answers[1]!.resolve(answer(torrent({ state: 'pausedDL' })));
    await vi.advanceTimersByTimeAsync(0);
    expect(s.getState().downloads?.torrents[0]?.state).toBe('pausedDL');
  });

  it('switching scope clears the list at once, and the old scope never comes back', async () => {
    const old = deferred<DownloadsAnswer>();
    const fresh = deferred<DownloadsAnswer>();
    let n = 0;
    fakeCore({ downloads: (a) => (a.all ? fresh.promise : n++ === 0 ? answer(torrent()) : old.promise) });
    const s = makeStore();
    s.getState().watchDownloads();
    await vi.waitFor(() => expect(s.getState().downloads?.torrents).toHaveLength(1));
    s.getState().toggleDownloadSelected('a'.repeat(40));
    await vi.advanceTimersByTimeAsync(POLL_MS); // the second veltrin poll is now in flight
    s.getState().setDownloadsScope('all');
    expect(s.getState()).toMatchObject({ downloads: null, downloadsError: null, downloadsSelected: [] });
    old.resolve(answer(torrent(), torrent({ hash: 'c'.repeat(40) })));
    await vi.advanceTimersByTimeAsync(0);
    expect(s.getState().downloads).toBeNull();
    fresh.resolve(answer(torrent({ hash: 'b'.repeat(40) })));
    await vi.advanceTimersByTimeAsync(0);
    expect(s.getState().downloads?.torrents.map((t) => t.hash)).toEqual(['b'.repeat(40)]);
  });

  it('a failure that answers after a newer success does not mark the list stale', async () => {
    const first = deferred<DownloadsAnswer>();
    let n = 0;
    fakeCore({ downloads: (a) => (a.all ? answer(torrent()) : n++ === 0 ? first.promise : answer()) });
    const s = makeStore();
    s.getState().watchDownloads();
    s.getState().setDownloadsScope('all');
    await vi.waitFor(() => expect(s.getState().downloads?.torrents).toHaveLength(1));
    first.reject(new Error('network error: late'));
    await vi.advanceTimersByTimeAsync(0);
    expect(s.getState().downloadsError).toBeNull();
  });
});

describe('removing', () => {
  it.each([
    [false, 'delete'],
    [true, 'deleteWithFiles'],
  ] as const)('asks first; with files %s sends %s for each torrent', async (withFiles, action) => {
    const calls = fakeCore({ torrent_action: () => null });
    const s = makeStore();
    const ts = [torrent(), torrent({ hash: 'b'.repeat(40), name: 'Other' })];
    s.getState().setDownloadsSelected(ts.map((t) => t.hash));
    s.getState().askRemoveTorrents(ts);
    expect(calls).toEqual([]);
    expect(s.getState().downloadsRemoving).toEqual(ts);
    await s.getState().confirmRemoveTorrents(withFiles);
    expect(calls).toEqual(ts.map((t) => ({ cmd: 'torrent_action', args: { action, hash: t.hash } })));
    expect(s.getState().downloadsRemoving).toBeNull();
    expect(s.getState().downloadsSelected).toEqual([]);
    expect(s.getState().toasts.map((t) => [t.tone, t.text])).toEqual([['info', 'Removed 2 torrents']]);
  });

  it('cancelling sends nothing', async () => {
    const calls = fakeCore({ torrent_action: () => null });
    const s = makeStore();
    s.getState().askRemoveTorrents([torrent()]);
    s.getState().cancelRemoveTorrents();
    await s.getState().confirmRemoveTorrents(true);
    expect(calls).toEqual([]);
  });

  it('a bulk action goes on past a failure and says how many failed', async () => {
    const calls = fakeCore({
      torrent_action: (a) => {
        if (a.hash === 'b'.repeat(40)) throw new Error('qBittorrent rejected the request (409): Conflict');
        return null;
      },
    });
    const s = makeStore();
    const ts = ['a', 'b', 'c'].map((c) => torrent({ hash: c.repeat(40) }));
    await s.getState().bulkTorrentAction(ts, 'stop');
    expect(calls.map((c) => c.args.hash)).toEqual(ts.map((t) => t.hash));
    expect(s.getState().toasts.map((t) => [t.tone, t.text])).toEqual([
      ['bad', '1 of 3 failed: qBittorrent rejected the request (409): Conflict'],
    ]);
  });
});

describe('details', () => {
  const details = (hash: string) => ({
    hash,
    properties: { save_path: '/media/tv' },
    trackers: [],
    files: [{ name: hash, size: 1, progress: 1, priority: 1 }],
  });

  it('shows the details of the torrent last opened, whatever order the answers come in', async () => {
    const slowA = deferred<unknown>();
    fakeCore({ torrent_details: (a) => (a.hash === 'a'.repeat(40) ? slowA.promise : details(String(a.hash))) });
    const s = makeStore();
    s.getState().openTorrentDetails('a'.repeat(40));
    s.getState().openTorrentDetails('b'.repeat(40));
    await vi.waitFor(() => expect(s.getState().downloadsDetails?.details?.hash).toBe('b'.repeat(40)));
    slowA.resolve(details('a'.repeat(40)));
    await vi.advanceTimersByTimeAsync(0);
    expect(s.getState().downloadsDetails?.details?.hash).toBe('b'.repeat(40));
  });

  it('an error shows in the drawer; closing drops a late answer', async () => {
    const late = deferred<unknown>();
    fakeCore({
      torrent_details: (a) => {
        if (a.hash === 'a'.repeat(40)) throw new Error('qBittorrent has no torrent ' + 'a'.repeat(40));
        return late.promise;
      },
    });
    const s = makeStore();
    s.getState().openTorrentDetails('a'.repeat(40));
    await vi.waitFor(() => expect(s.getState().downloadsDetails?.error).toBe('qBittorrent has no torrent ' + 'a'.repeat(40)));
    s.getState().openTorrentDetails('b'.repeat(40));
    s.getState().closeTorrentDetails();
    late.resolve(details('b'.repeat(40)));
    await vi.advanceTimersByTimeAsync(0);
    expect(s.getState().downloadsDetails).toBeNull();
  });
});

describe('torrent actions', () => {
  it.each([
    ['delete', null, [['info', 'Removed Some.Show.S01E01.1080p']]],
    ['stop', null, []],
    ['start', 'qBittorrent answered 409', [['bad', 'qBittorrent answered 409']]],
  ] as const)('%s (failure: %s)', async (action, failure, toasts) => {
    const calls = fakeCore({
      torrent_action: () => {
        if (failure) throw new Error(failure);
        return null;
      },
    });
    const s = makeStore();
    await s.getState().torrentAction(torrent(), action);
    expect(calls).toEqual([{ cmd: 'torrent_action', args: { action, hash: 'a'.repeat(40) } }]);
    expect(s.getState().toasts.map((t) => [t.tone, t.text])).toEqual(toasts);
  });

  it('a browser shows the folder path instead of opening it', async () => {
    const calls = fakeCore({});
    const s = makeStore();
    await s.getState().openTorrentFolder(torrent());
    expect(calls).toEqual([]);
    expect(s.getState().toasts.map((t) => [t.tone, t.text])).toEqual([['info', '/media/tv/Some.Show.S01E01.1080p.mkv']]);
  });

  it.each([
    ['reveals the content', [], [{ path: '/media/tv/Some.Show.S01E01.1080p.mkv', reveal: true }], []],
    [
      'opens the save folder when the content cannot be shown',
      ['/media/tv/Some.Show.S01E01.1080p.mkv'],
      [
        { path: '/media/tv/Some.Show.S01E01.1080p.mkv', reveal: true },
        { path: '/media/tv', reveal: false },
      ],
      [],
    ],
    [
      'says why when neither opens',
      ['/media/tv/Some.Show.S01E01.1080p.mkv', '/media/tv'],
      [
        { path: '/media/tv/Some.Show.S01E01.1080p.mkv', reveal: true },
        { path: '/media/tv', reveal: false },
      ],
      [['bad', 'no such folder: /media/tv']],
    ],
  ])('the desktop %s', async (_name, missing, opened, toasts) => {
    const calls = fakeCore(
      {
        open_folder: (a) => {
          if (missing.includes(String(a.path))) throw new Error(`no such folder: ${String(a.path)}`);
          return null;
        },
      },
      'desktop',
    );
    const s = makeStore();
    await s.getState().openTorrentFolder(torrent());
    expect(calls.map((c) => c.args)).toEqual(opened);
    expect(s.getState().toasts.map((t) => [t.tone, t.text])).toEqual(toasts);
  });
});
