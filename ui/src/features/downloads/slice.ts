// The Downloads screen's slice: which torrents to show, the latest answer from qBittorrent, and
// the polling that keeps it fresh while the screen is open.
import { errorMessage } from '../../app/bridge';
import { openFolder } from '../../app/commands';
import type { SliceCreator, Toaster } from '../../app/slice';
import * as commands from './commands';
import type { DownloadsAnswer, Torrent, TorrentAction } from './commands';

export type Scope = 'veltrin' | 'all';
export const POLL_MS = 2000;

export interface DownloadsSlice {
  downloadsScope: Scope;
  // The latest answer; kept while a later check fails.
  downloads: DownloadsAnswer | null;
  downloadsError: string | null;
  // Starts polling with a fresh screen; the answer stops it.
  watchDownloads(): () => void;
  setDownloadsScope(scope: Scope): void;
  torrentAction(t: Torrent, action: TorrentAction): Promise<void>;
  openTorrentFolder(t: Torrent): Promise<void>;
}

export const createDownloadsSlice: SliceCreator<DownloadsSlice, Toaster> = (set, get) => {
  // Answers to an older round (another scope, a closed screen) are dropped.
  let round = 0;
  let timer: ReturnType<typeof setInterval> | null = null;
  let watcher = 0;

  const stop = () => {
    round++;
    if (timer != null) clearInterval(timer);
    timer = null;
  };

  const start = () => {
    stop();
    const mine = round;
    const poll = async () => {
      try {
        const answer = await commands.downloads(get().downloadsScope === 'all');
        if (mine === round) set({ downloads: answer, downloadsError: null });
      } catch (e) {
        if (mine === round) set({ downloadsError: errorMessage(e) });
      }
    };
    void poll();
    timer = setInterval(() => void poll(), POLL_MS);
  };

  return {
    downloadsScope: 'veltrin',
    downloads: null,
    downloadsError: null,
    watchDownloads: () => {
      set({ downloadsScope: 'veltrin', downloads: null, downloadsError: null });
      start();
      const mine = ++watcher;
      return () => {
        if (mine === watcher) stop();
      };
    },
    setDownloadsScope: (downloadsScope) => {
      set({ downloadsScope });
      if (timer != null) start();
    },
    torrentAction: async (t, action) => {
      try {
        await commands.torrentAction(action, t.hash);
        if (action === 'delete') get().toast(`Removed ${t.name}`, 'info');
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
      }
    },
    openTorrentFolder: async (t) => {
      try {
        if ((await openFolder(t.content_path, true)) === 'show-path') get().toast(t.content_path, 'info');
      } catch {
        try {
          await openFolder(t.save_path, false);
        } catch (e) {
          get().toast(errorMessage(e), 'bad');
        }
      }
    },
  };
};
