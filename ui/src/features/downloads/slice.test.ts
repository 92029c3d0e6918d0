import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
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
        if (fail) throw new Error('network error: connection refused');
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
    expect(s.getState().downloadsError).toBe('network error: connection refused');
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
