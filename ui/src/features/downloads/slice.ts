// The Downloads screen's slice: which torrents to show and how, the latest answer from
// qBittorrent, the polling that keeps it fresh while the screen is open, the selection, the
// removal question and the details drawer.
import { errorInfo, errorMessage, type ErrorInfo } from '../../app/bridge';
import { openFolder } from '../../app/commands';
import type { SliceCreator, Toaster } from '../../app/slice';
import { plural } from '../../format';
import * as commands from './commands';
import type { DownloadsAnswer, Torrent, TorrentAction, TorrentDetails } from './commands';
import { DEFAULT_SORT, nextSort, type SortKey, type StateFilter, type TableSort } from './table';

export type Scope = 'veltrin' | 'all';
export const POLL_MS = 2000;

export interface DetailsState {
  hash: string;
  details: TorrentDetails | null;
  error: string | null;
}

export interface DownloadsSlice {
  downloadsScope: Scope;
  // The latest answer; kept while a later check fails.
  downloads: DownloadsAnswer | null;
  // The last check's failure, with the kind and service the core named.
  downloadsError: ErrorInfo | null;
  downloadsSort: TableSort;
  downloadsFilter: StateFilter;
  downloadsText: string;
  // Hashes of the ticked rows.
  downloadsSelected: string[];
  // The torrents the removal question is about, while it is asked.
  downloadsRemoving: Torrent[] | null;
  downloadsDetails: DetailsState | null;
  // Starts polling with a fresh screen; the answer stops it.
  watchDownloads(): () => void;
  setDownloadsScope(scope: Scope): void;
  sortDownloadsBy(key: SortKey): void;
  setDownloadsFilter(filter: StateFilter): void;
  setDownloadsText(text: string): void;
  clearDownloadsFilters(): void;
  toggleDownloadSelected(hash: string): void;
  setDownloadsSelected(hashes: string[]): void;
  torrentAction(t: Torrent, action: TorrentAction): Promise<void>;
  // One action on several torrents, one request each; a failure does not stop the others.
  bulkTorrentAction(ts: Torrent[], action: TorrentAction): Promise<void>;
  askRemoveTorrents(ts: Torrent[]): void;
  cancelRemoveTorrents(): void;
  // Answers the removal question: keep the downloaded files or delete them as well.
  confirmRemoveTorrents(withFiles: boolean): Promise<void>;
  openTorrentDetails(hash: string): void;
  closeTorrentDetails(): void;
  openTorrentFolder(t: Torrent): Promise<void>;
}

export const createDownloadsSlice: SliceCreator<DownloadsSlice, Toaster> = (set, get) => {
  // A round is one scope on one open screen; answers to an older round are dropped. Within a
  // round a poll is sent only once the previous one has answered, so answers come in order; the
  // sequence numbers keep it so even across rounds.
  let round = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let watching = false;
  let inFlight = false;
  let again = false;
  let sent = 0;
  let applied = 0;
  let watcher = 0;
  let detailsAsked = 0;
  let detailsPending = false;

  const clearTimer = () => {
    if (timer != null) clearTimeout(timer);
    timer = null;
  };

  const stop = () => {
    round++;
    watching = false;
    inFlight = false;
    again = false;
    clearTimer();
  };

  const refreshDetails = () => {
    const open = get().downloadsDetails;
    if (!open) return;
    const asked = ++detailsAsked;
    detailsPending = true;
    commands.torrentDetails(open.hash).then(
      (details) => {
        if (asked === detailsAsked) detailsPending = false;
        if (asked === detailsAsked && get().downloadsDetails?.hash === open.hash)
          set({ downloadsDetails: { hash: open.hash, details, error: null } });
      },
      (e: unknown) => {
        if (asked === detailsAsked) detailsPending = false;
        if (asked === detailsAsked && get().downloadsDetails?.hash === open.hash)
          set({ downloadsDetails: { ...get().downloadsDetails!, error: errorMessage(e) } });
      },
    );
  };

  const poll = async (mine: number) => {
    if (mine !== round) return;
    clearTimer();
    inFlight = true;
    again = false;
    const id = ++sent;
    try {
      const answer = await commands.downloads(get().downloadsScope === 'all');
      if (mine === round && id > applied) {
        applied = id;
        const present = new Set(answer.torrents.map((t) => t.hash));
        set((s) => ({
          downloads: answer,
          downloadsError: null,
          downloadsSelected: s.downloadsSelected.filter((h) => present.has(h)),
        }));
        // The open drawer follows the list, one request at a time.
        if (get().downloadsDetails && !detailsPending) refreshDetails();
      }
    } catch (e) {
      if (mine === round && id > applied) {
        applied = id;
        set({ downloadsError: errorInfo(e) });
      }
    }
    if (mine !== round) return;
    inFlight = false;
    if (again) void poll(mine);
    else timer = setTimeout(() => void poll(mine), POLL_MS);
  };

  const start = () => {
    stop();
    watching = true;
    void poll(round);
  };

  // After an action: ask now rather than at the next tick, but never beside a poll in flight.
  const pollSoon = () => {
    if (!watching) return;
    if (inFlight) again = true;
    else void poll(round);
  };

  const runAction = async (ts: Torrent[], action: TorrentAction) => {
    const failures: string[] = [];
    // One after another: qBittorrent takes them in the order asked.
    for (const t of ts) {
      try {
        await commands.torrentAction(action, t.hash);
      } catch (e) {
        failures.push(errorMessage(e));
      }
    }
    const removed = action.startsWith('delete');
    if (ts.length === 1) {
      if (failures.length) get().toast(failures[0]!, 'bad');
      else if (removed) get().toast(`Removed ${ts[0]!.name}`, 'info');
    } else if (failures.length) {
      get().toast(`${failures.length} of ${ts.length} failed: ${failures[0]}`, 'bad');
    } else if (removed) {
      get().toast(`Removed ${plural(ts.length, 'torrent', 'torrents')}`, 'info');
    }
    if (removed) {
      const gone = new Set(ts.map((t) => t.hash));
      set((s) => ({ downloadsSelected: s.downloadsSelected.filter((h) => !gone.has(h)) }));
      if (gone.has(get().downloadsDetails?.hash ?? '')) set({ downloadsDetails: null });
    }
    pollSoon();
  };

  return {
    downloadsScope: 'veltrin',
    downloads: null,
    downloadsError: null,
    downloadsSort: DEFAULT_SORT,
    downloadsFilter: 'all',
    downloadsText: '',
    downloadsSelected: [],
    downloadsRemoving: null,
    downloadsDetails: null,
    watchDownloads: () => {
      set({
        downloadsScope: 'veltrin',
        downloads: null,
        downloadsError: null,
        downloadsSelected: [],
        downloadsRemoving: null,
        downloadsDetails: null,
      });
      start();
      const mine = ++watcher;
      return () => {
        if (mine === watcher) stop();
      };
    },
    setDownloadsScope: (downloadsScope) => {
      if (downloadsScope === get().downloadsScope) return;
      // The other scope's list goes at once: it must not pass for this one while the first
      // answer is on its way.
      set({ downloadsScope, downloads: null, downloadsError: null, downloadsSelected: [], downloadsDetails: null });
      if (watching) start();
    },
    sortDownloadsBy: (key) => set((s) => ({ downloadsSort: nextSort(s.downloadsSort, key) })),
    setDownloadsFilter: (downloadsFilter) => set({ downloadsFilter }),
    setDownloadsText: (downloadsText) => set({ downloadsText }),
    clearDownloadsFilters: () => set({ downloadsFilter: 'all', downloadsText: '' }),
    toggleDownloadSelected: (hash) =>
      set((s) => ({
        downloadsSelected: s.downloadsSelected.includes(hash)
          ? s.downloadsSelected.filter((h) => h !== hash)
          : [...s.downloadsSelected, hash],
      })),
    setDownloadsSelected: (downloadsSelected) => set({ downloadsSelected }),
    torrentAction: (t, action) => runAction([t], action),
    bulkTorrentAction: (ts, action) => runAction(ts, action),
    askRemoveTorrents: (ts) => {
      if (ts.length) set({ downloadsRemoving: ts });
    },
    cancelRemoveTorrents: () => set({ downloadsRemoving: null }),
    confirmRemoveTorrents: async (withFiles) => {
      const ts = get().downloadsRemoving;
      if (!ts) return;
      set({ downloadsRemoving: null });
      await runAction(ts, withFiles ? 'deleteWithFiles' : 'delete');
    },
    openTorrentDetails: (hash) => {
      set({ downloadsDetails: { hash, details: null, error: null } });
      refreshDetails();
    },
    closeTorrentDetails: () => {
      detailsAsked++;
      detailsPending = false;
      set({ downloadsDetails: null });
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
