// The Shows screen's slice: followed shows, the open show with its episodes, the activity log,
// and the polling that keeps them fresh while the screen is open.
import { errorMessage, onEvent } from '../../app/bridge';
import { getActivity, type ActivityEntry } from '../../app/commands';
import type { SliceCreator, Toaster } from '../../app/slice';
import * as commands from './commands';
import type { EpisodePick, EpisodeRow, FollowOptions, SettableState, ShowSummary, WantedEntry } from './commands';
import { seasonTargets } from './rules';
import { wantedResult, type WantedResult } from './tv';

export const POLL_MS = 15_000;
// The core's word that a scheduler cycle has ended (whatever started it), with what it did.
export const CYCLE_EVENT = 'scheduler-cycle';
export interface CycleResult {
  grabs: number;
  shows: number;
  failed: number;
  // "Checked 12 shows · 2 grabbed · 1 failed"
  message: string;
}

export interface ShowsSlice {
  shows: ShowSummary[];
  showsLoaded: boolean;
  selectedShow: ShowSummary | null;
  activity: ActivityEntry[];
  // The episodes of the open show; null until they have been read.
  episodes: EpisodeRow[] | null;
  // The open show's grab preview, shown until closed; read again after its episodes change.
  preview: EpisodePick[] | null;
  previewing: boolean;
  loadShows(): Promise<void>;
  loadActivity(): Promise<void>;
  // Loads shows and activity now, every 15 s and after each scheduler cycle; the answer stops it.
  watchShows(): () => void;
  followShow(tvmazeId: number, opts: FollowOptions): Promise<void>;
  // Reads the shows once when nothing has been read yet, quietly (for the rail's count).
  peekShows(): Promise<void>;
  // Every aired wanted episode, oldest first; null until read.
  wanted: WantedEntry[] | null;
  // What the last search of each wanted episode found, by episode id.
  wantedResults: Record<number, WantedResult>;
  // The running "Search now" / "Search all shown": how many are done of how many.
  wantedRun: { done: number; total: number } | null;
  loadWanted(): Promise<void>;
  // Searches the episodes one at a time, so the list can say how far it is.
  searchWanted(ids: number[]): Promise<void>;
  unfollowShow(tvmazeId: number): Promise<void>;
  selectShow(show: ShowSummary | null): void;
  loadEpisodes(): Promise<void>;
  refreshShow(): Promise<void>;
  setEpisodeState(ep: EpisodeRow, state: SettableState): Promise<void>;
  setSeasonState(episodes: EpisodeRow[], state: SettableState): Promise<void>;
  previewGrabs(): Promise<EpisodePick[] | null>;
  closePreview(): void;
  // Starts a cycle; its result is said in a toast when it ends.
  checkNow(): Promise<boolean>;
  markEpisodeGrabbed(tvmazeEpId: number, title: string): Promise<void>;
}

export const createShowsSlice: SliceCreator<ShowsSlice, Toaster> = (set, get) => {
  // A list of shows is applied only when no list read later has been applied already.
  let showsRead = 0;
  let showsApplied = 0;
  let episodesRead = 0;
  let previewRead = 0;
  let timer: ReturnType<typeof setInterval> | null = null;
  let unlisten: (() => void) | null = null;
  let watcher = 0;
  // Stops waiting for the result of the last "Check now".
  let stopAwaitingResult: (() => void) | null = null;

  const stopWatching = () => {
    if (timer != null) clearInterval(timer);
    timer = null;
    unlisten?.();
    unlisten = null;
  };

  const readShows = async () => {
    const mine = ++showsRead;
    const shows = await commands.getShows();
    if (mine < showsApplied) return;
    showsApplied = mine;
    const open = get().selectedShow;
    set({
      shows,
      showsLoaded: true,
      selectedShow: open ? (shows.find((s) => s.tvmazeId === open.tvmazeId) ?? null) : null,
    });
  };

  const loadShows = async () => {
    try {
      await readShows();
    } catch (e) {
      get().toast(errorMessage(e), 'bad');
    }
  };

  const replaceEpisode = (ep: EpisodeRow) =>
    set((s) => ({
      episodes: s.episodes?.map((e) => (e.tvmazeEpId === ep.tvmazeEpId ? ep : e)) ?? null,
    }));

  // Episodes are read for the show open when the read starts; a later read or another show wins.
  const readEpisodes = async () => {
    const show = get().selectedShow;
    if (!show) return;
    const mine = ++episodesRead;
    const episodes = await commands.getShowEpisodes(show.tvmazeId);
    if (mine === episodesRead && get().selectedShow?.tvmazeId === show.tvmazeId) set({ episodes });
  };

  const loadEpisodes = async () => {
    try {
      await readEpisodes();
    } catch (e) {
      get().toast(errorMessage(e), 'bad');
    }
  };

  const sayResult = (payload: unknown) => {
    const r = payload as Partial<CycleResult> | null;
    if (r && typeof r.message === 'string') get().toast(r.message, (r.failed ?? 0) > 0 ? 'bad' : 'ok');
    void get().loadActivity();
  };

  const dropPreview = () => {
    previewRead++;
    set({ preview: null, previewing: false });
  };

  // A preview is read for the show open when the read starts; only the latest read is shown.
  const readPreview = async (): Promise<EpisodePick[] | null> => {
    const show = get().selectedShow;
    if (!show) return null;
    const mine = ++previewRead;
    set({ previewing: true });
    try {
      const picks = await commands.previewShowGrabs(show.tvmazeId);
      if (mine === previewRead) set({ preview: picks, previewing: false });
      return picks;
    } catch (e) {
      if (mine === previewRead) set({ preview: null, previewing: false });
      get().toast(errorMessage(e), 'bad');
      return null;
    }
  };

  // What the preview shows depends on the episodes' states: once they change, it is read again.
  const refreshPreview = () => {
    if (get().preview != null || get().previewing) void readPreview();
  };

  return {
    shows: [],
    showsLoaded: false,
    selectedShow: null,
    activity: [],
    episodes: null,
    preview: null,
    previewing: false,
    loadShows,
    loadActivity: async () => {
      try {
        set({ activity: await getActivity() });
      } catch {
        /* the panel keeps what it shows */
      }
    },
    watchShows: () => {
      stopWatching();
      const tick = () => {
        void get().loadShows();
        void get().loadActivity();
      };
      tick();
      timer = setInterval(tick, POLL_MS);
      unlisten = onEvent(CYCLE_EVENT, tick);
      const mine = ++watcher;
      return () => {
        if (mine === watcher) stopWatching();
      };
    },
    wanted: null,
    wantedResults: {},
    wantedRun: null,
    peekShows: async () => {
      if (get().showsLoaded) return;
      try {
        await readShows();
      } catch {
        /* the Shows screen says what failed when opened */
      }
    },
    loadWanted: async () => {
      try {
        set({ wanted: await commands.getWanted() });
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
      }
    },
    searchWanted: async (ids) => {
      if (get().wantedRun || ids.length === 0) return;
      set((s) => {
        const results = { ...s.wantedResults };
        for (const id of ids) delete results[id];
        return { wantedResults: results, wantedRun: { done: 0, total: ids.length } };
      });
      for (let i = 0; i < ids.length; i++) {
        const id = ids[i]!;
        set((s) => ({ wantedResults: { ...s.wantedResults, [id]: { kind: 'searching' } }, wantedRun: { done: i, total: ids.length } }));
        let result: WantedResult;
        try {
          result = wantedResult((await commands.searchWanted([id])).find((o) => o.tvmazeEpId === id));
        } catch (e) {
          result = { kind: 'error', message: errorMessage(e) };
        }
        set((s) => ({ wantedResults: { ...s.wantedResults, [id]: result } }));
      }
      set({ wantedRun: null });
      // The rows stay with their outcome; the counts and the open show follow the core.
      await loadShows();
      if (get().selectedShow) await loadEpisodes();
    },
    followShow: async (tvmazeId, opts) => {
      try {
        const show = await commands.followShow(tvmazeId, opts);
        get().toast(`Following ${show.name}`, 'ok');
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
        return;
      }
      await loadShows();
    },
    unfollowShow: async (tvmazeId) => {
      try {
        await commands.unfollowShow(tvmazeId);
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
        return;
      }
      get().selectShow(null);
      await loadShows();
    },
    selectShow: (show) => {
      const before = get().selectedShow?.tvmazeId;
      set({ selectedShow: show });
      if (show?.tvmazeId === before) return;
      episodesRead++;
      dropPreview();
      set({ episodes: null });
      if (show) void loadEpisodes();
    },
    loadEpisodes,
    refreshShow: async () => {
      const show = get().selectedShow;
      if (!show) return;
      try {
        await commands.refreshShow(show.tvmazeId);
        await Promise.all([readEpisodes(), readShows()]);
        get().toast(`${show.name} refreshed from TVmaze`, 'ok');
        refreshPreview();
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
      }
    },
    setEpisodeState: async (ep, state) => {
      try {
        await commands.setEpisodeState(ep.tvmazeEpId, state, null);
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
        return;
      }
      replaceEpisode({ ...ep, state });
      refreshPreview();
      await loadShows();
    },
    setSeasonState: async (episodes, state) => {
      try {
        for (const ep of seasonTargets(episodes, state)) await commands.setEpisodeState(ep.tvmazeEpId, state, null);
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
      }
      // Some may have changed before a failure: the preview is read again either way.
      refreshPreview();
      await Promise.all([loadEpisodes(), loadShows()]);
    },
    previewGrabs: readPreview,
    closePreview: dropPreview,
    checkNow: async () => {
      // The cycle may end before the command's answer arrives: listen from the start, and say
      // the result after the start.
      stopAwaitingResult?.();
      let answered = false;
      let early: { payload: unknown } | null = null;
      const stop = onEvent(CYCLE_EVENT, (payload) => {
        stop();
        if (stopAwaitingResult === stop) stopAwaitingResult = null;
        if (answered) sayResult(payload);
        else early = { payload };
      });
      stopAwaitingResult = stop;
      try {
        await commands.runSchedulerNow();
      } catch (e) {
        stop();
        if (stopAwaitingResult === stop) stopAwaitingResult = null;
        get().toast(errorMessage(e), 'bad');
        return false;
      }
      answered = true;
      get().toast('Scheduler cycle started — watch the activity log', 'ok');
      void get().loadActivity();
      if (early) sayResult((early as { payload: unknown }).payload);
      return true;
    },
    markEpisodeGrabbed: async (tvmazeEpId, title) => {
      try {
        await commands.setEpisodeState(tvmazeEpId, 'grabbed', title);
        await readShows();
      } catch {
        /* the grab itself succeeded; the episode keeps its state */
      }
    },
  };
};
