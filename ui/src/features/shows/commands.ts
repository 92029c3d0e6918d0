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
}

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

type ById = { tvmazeId: number };

const searchTvmazeCommand = command<{ query: string }, ShowSearchResult[]>('search_tvmaze', { query: true });
const followShowCommand = command<{ tvmazeId: number; backfill: boolean; seasons: number[] | null }, ShowSummary>(
  'follow_show',
  { tvmazeId: true, backfill: true, seasons: true },
);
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
] as const;

export const searchTvmaze = (query: string) => invoke(searchTvmazeCommand, { query });
export const followShow = (tvmazeId: number, backfill: boolean, seasons: number[] | null = null) =>
  invoke(followShowCommand, { tvmazeId, backfill, seasons });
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
