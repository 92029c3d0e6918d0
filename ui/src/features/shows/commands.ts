// The TV commands and the records they exchange, under the keys the core writes.
import { command, invoke, type NoArgs } from '../../app/bridge';

export type EpisodeState = 'upcoming' | 'wanted' | 'grabbed' | 'downloaded' | 'ignored';
// The states the user may set; "upcoming" is only ever computed by the core.
export type SettableState = Exclude<EpisodeState, 'upcoming'>;

export interface ShowSummary {
  tvmazeId: number;
  name: string;
  status: string;
  posterUrl: string | null;
  premiered: string | null;
  ended: string | null;
  network: string | null;
  imdbId: string | null;
  followedAt: number;
  refreshedAt: number;
  qualityJson: string | null;
  savePathOverride: string | null;
  backfill: boolean;
  total: number;
  downloaded: number;
  grabbed: number;
  wanted: number;
  nextAirstamp: string | null;
  // What becomes wanted as episodes air; absent from a core that predates the choice.
  monitor?: MonitorChoice;
}

export type MonitorChoice = 'all' | 'future' | 'missing' | 'first-season' | 'latest-season' | 'none';

export interface EpisodeRow {
  tvmazeEpId: number;
  showId: number;
  season: number;
  number: number;
  title: string | null;
  airstamp: string | null;
  state: EpisodeState;
  grabbedTitle: string | null;
  lastSearchedAt: number;
}

export interface ShowSearchResult {
  id: number;
  name: string;
  status: string;
  premiered: string | null;
  ended: string | null;
  network: string | null;
  poster: string | null;
  genres: string[];
  summary: string | null;
  followed: boolean;
}

export interface EpisodePick {
  showId: number;
  showName: string;
  season: number;
  episodes: number[];
  epIds: number[];
  title: string;
  indexer: string | null;
  size: number;
  seeders: number | null;
  isPack: boolean;
  magnetUrl: string | null;
  downloadUrl: string | null;
}

export interface CalendarEntry {
  tvmazeEpId: number;
  showId: number;
  showName: string;
  posterUrl: string | null;
  season: number;
  number: number;
  title: string | null;
  airstamp: string;
  state: EpisodeState;
}

export interface WantedEntry {
  tvmazeEpId: number;
  showId: number;
  showName: string;
  season: number;
  number: number;
  title: string | null;
  airstamp: string;
  lastSearchedAt: number;
}

export interface WantedOutcome {
  tvmazeEpId: number;
  grabbedTitle: string | null;
  error: string | null;
}

export interface HistoryEntry {
  ts: number;
  kind: 'grab' | 'activity';
  road: string | null;
  indexer: string | null;
  title: string | null;
  state: string | null;
  activityKind: string | null;
  message: string | null;
  tvmazeEpIds: number[];
}

export interface EpisodeDownload {
  tvmazeEpId: number;
  hash: string;
  name: string;
  progress: number;
  state: string;
}

// A release as the search commands rank it (the fields this screen reads).
export interface Release {
  guid: string | null;
  title: string;
  size: number | null;
  indexer: string | null;
  downloadUrl: string | null;
  magnetUrl: string | null;
  infoHash?: string | null;
  seeders: number | null;
  leechers: number | null;
  parsed: {
    resolution: string | null;
    source: string | null;
    codec: string | null;
    hdr: string | null;
    season: number | null;
    episode: number | null;
    proper: boolean;
    repack?: boolean;
    seasonPack: boolean;
  } | null;
  score: number;
  dupeCount: number;
  alsoOn: string[];
  relevant: boolean;
}

export interface EpisodeSearchOutcome {
  releases: Release[];
  totalBeforeDedupe: number;
  indexers: { id: number; name: string; ok: boolean; timedOut: boolean; count: number }[];
}

export interface EpisodeGrabResult {
  ok: boolean;
  detail: string;
  tvmazeEpIds: number[];
}

export interface FollowOptions {
  monitor: MonitorChoice;
  qualityJson: string | null;
  savePathOverride: string | null;
}

type ById = { tvmazeId: number };

const searchTvmazeCommand = command<{ query: string }, ShowSearchResult[]>('search_tvmaze', { query: true });
const followShowCommand = command<
  {
    tvmazeId: number;
    backfill: boolean;
    seasons: number[] | null;
    monitor: MonitorChoice;
    qualityJson: string | null;
    savePathOverride: string | null;
  },
  ShowSummary
>('follow_show', { tvmazeId: true, backfill: true, seasons: true, monitor: true, qualityJson: true, savePathOverride: true });
const unfollowShowCommand = command<ById, null>('unfollow_show', { tvmazeId: true });
const getShowsCommand = command<NoArgs, ShowSummary[]>('get_shows', {});
const getShowEpisodesCommand = command<ById, EpisodeRow[]>('get_show_episodes', { tvmazeId: true });
const refreshShowCommand = command<ById, unknown>('refresh_show', { tvmazeId: true });
const setEpisodeStateCommand = command<
  { tvmazeEpId: number; newState: SettableState; grabbedTitle: string | null },
  null
>('set_episode_state', { tvmazeEpId: true, newState: true, grabbedTitle: true });
const setShowOptionsCommand = command<
  { tvmazeId: number; qualityJson: string | null; savePathOverride: string | null },
  null
>('set_show_options', { tvmazeId: true, qualityJson: true, savePathOverride: true });
const previewShowGrabsCommand = command<ById, EpisodePick[]>('preview_show_grabs', { tvmazeId: true });
const runSchedulerNowCommand = command<NoArgs, null>('run_scheduler_now', {});
const getCalendarCommand = command<{ from: number; to: number }, CalendarEntry[]>('get_calendar', { from: true, to: true });
const getWantedCommand = command<NoArgs, WantedEntry[]>('get_wanted', {});
const searchWantedCommand = command<{ tvmazeEpIds: number[] }, WantedOutcome[]>('search_wanted', { tvmazeEpIds: true });
type EpisodeAt = { showId: number; season: number; number: number | null };
const searchEpisodeCommand = command<EpisodeAt, EpisodeSearchOutcome>('search_episode', {
  showId: true,
  season: true,
  number: true,
});
type EpisodeGrabArgs = EpisodeAt & {
  title: string;
  magnetUrl: string | null;
  downloadUrl: string | null;
  size: number | null;
  indexer: string | null;
};
const grabEpisodeCommand = command<EpisodeGrabArgs, EpisodeGrabResult>('grab_episode', {
  showId: true,
  season: true,
  number: true,
  title: true,
  magnetUrl: true,
  downloadUrl: true,
  size: true,
  indexer: true,
});
const setShowMonitorCommand = command<{ tvmazeId: number; monitor: MonitorChoice }, null>('set_show_monitor', {
  tvmazeId: true,
  monitor: true,
});
const episodeHistoryCommand = command<{ tvmazeEpId: number }, HistoryEntry[]>('get_episode_history', { tvmazeEpId: true });
const showHistoryCommand = command<ById, HistoryEntry[]>('get_show_history', { tvmazeId: true });
const episodeDownloadsCommand = command<ById, EpisodeDownload[]>('get_episode_downloads', { tvmazeId: true });
// Downloads lists this command; here only the names and hashes are read, to mark releases held.
const heldCommand = command<{ all: boolean }, { torrents: { hash: string; name: string }[] }>('downloads', { all: true });

export const SHOWS_COMMANDS = [
  searchTvmazeCommand,
  followShowCommand,
  unfollowShowCommand,
  getShowsCommand,
  getShowEpisodesCommand,
  refreshShowCommand,
  setEpisodeStateCommand,
  setShowOptionsCommand,
  previewShowGrabsCommand,
  runSchedulerNowCommand,
  getCalendarCommand,
  getWantedCommand,
  searchWantedCommand,
  searchEpisodeCommand,
  grabEpisodeCommand,
  setShowMonitorCommand,
  episodeHistoryCommand,
  showHistoryCommand,
  episodeDownloadsCommand,
] as const;

export const searchTvmaze = (query: string) => invoke(searchTvmazeCommand, { query });
export const followShow = (tvmazeId: number, opts: FollowOptions) =>
  invoke(followShowCommand, {
    tvmazeId,
    backfill: opts.monitor === 'all',
    seasons: null,
    monitor: opts.monitor,
    qualityJson: opts.qualityJson,
    savePathOverride: opts.savePathOverride,
  });
export const unfollowShow = (tvmazeId: number) => invoke(unfollowShowCommand, { tvmazeId });
export const getShows = () => invoke(getShowsCommand, {});
export const getShowEpisodes = (tvmazeId: number) => invoke(getShowEpisodesCommand, { tvmazeId });
export const refreshShow = (tvmazeId: number) => invoke(refreshShowCommand, { tvmazeId });
export const setEpisodeState = (tvmazeEpId: number, newState: SettableState, grabbedTitle: string | null = null) =>
  invoke(setEpisodeStateCommand, { tvmazeEpId, newState, grabbedTitle });
export const setShowOptions = (tvmazeId: number, qualityJson: string | null, savePathOverride: string | null) =>
  invoke(setShowOptionsCommand, { tvmazeId, qualityJson, savePathOverride });
export const previewShowGrabs = (tvmazeId: number) => invoke(previewShowGrabsCommand, { tvmazeId });
export const runSchedulerNow = () => invoke(runSchedulerNowCommand, {});
export const getCalendar = (from: number, to: number) => invoke(getCalendarCommand, { from, to });
export const getWanted = () => invoke(getWantedCommand, {});
export const searchWanted = (tvmazeEpIds: number[]) => invoke(searchWantedCommand, { tvmazeEpIds });
export const searchEpisode = (showId: number, season: number, number: number | null) =>
  invoke(searchEpisodeCommand, number == null ? ({ showId, season } as EpisodeAt) : { showId, season, number });
export const grabEpisode = (showId: number, season: number, number: number | null, r: Release) => {
  const args: EpisodeGrabArgs = {
    showId,
    season,
    number,
    title: r.title,
    magnetUrl: r.magnetUrl,
    downloadUrl: r.downloadUrl,
    size: typeof r.size === 'number' && Number.isFinite(r.size) && r.size > 0 ? Math.round(r.size) : null,
    indexer: r.indexer,
  };
  // Absent rather than null: the core reads only what is there.
  for (const k of Object.keys(args) as (keyof EpisodeGrabArgs)[]) if (args[k] == null) delete args[k];
  return invoke(grabEpisodeCommand, args);
};
export const setShowMonitor = (tvmazeId: number, monitor: MonitorChoice) =>
  invoke(setShowMonitorCommand, { tvmazeId, monitor });
export const getEpisodeHistory = (tvmazeEpId: number) => invoke(episodeHistoryCommand, { tvmazeEpId });
export const getShowHistory = (tvmazeId: number) => invoke(showHistoryCommand, { tvmazeId });
export const getEpisodeDownloads = (tvmazeId: number) => invoke(episodeDownloadsCommand, { tvmazeId });
export const heldTorrents = async () => (await invoke(heldCommand, { all: true })).torrents;
