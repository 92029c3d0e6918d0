// A small TV core for unit tests: followed shows and episodes in memory, answering the TV
// commands the way the core does (counts, the states a user may set, the error texts).
import type { ActivityEntry } from '../app/commands';
import type { EpisodePick, EpisodeRow, EpisodeState, ShowSearchResult, ShowSummary } from '../features/shows/commands';

export interface CatalogShow {
  id: number;
  name: string;
  status?: string;
  episodes: { id: number; season: number; number: number; aired: boolean; title?: string | null }[];
}

export function showSummary(over: Partial<ShowSummary> & { tvmazeId: number; name: string }): ShowSummary {
  return {
    status: 'Running',
    posterUrl: null,
    premiered: '2020-01-01',
    ended: null,
    network: 'HBO',
    imdbId: null,
    followedAt: 0,
    refreshedAt: 0,
    qualityJson: null,
    savePathOverride: null,
    backfill: true,
    total: 0,
    downloaded: 0,
    grabbed: 0,
    wanted: 0,
    nextAirstamp: null,
    ...over,
  };
}

export function episode(over: Partial<EpisodeRow> & { tvmazeEpId: number; season: number; number: number }): EpisodeRow {
  return {
    showId: 1,
    title: `Episode ${over.number}`,
    airstamp: '2020-01-01T02:00:00+00:00',
    state: 'wanted',
    grabbedTitle: null,
    lastSearchedAt: 0,
    ...over,
  };
}

const SETTABLE = new Set(['wanted', 'ignored', 'downloaded', 'grabbed']);

export function tvCore(catalog: CatalogShow[]) {
  const shows = new Map<number, ShowSummary>();
  const episodes = new Map<number, EpisodeRow>();
  const activity: ActivityEntry[] = [];
  const picks = new Map<number, EpisodePick[]>();
  let cycles = 0;

  const find = (id: unknown) => {
    const show = catalog.find((s) => s.id === id);
    if (!show) throw new Error('TVmaze error 404: not found');
    return show;
  };

  const summary = (s: ShowSummary): ShowSummary => {
    const eps = [...episodes.values()].filter((e) => e.showId === s.tvmazeId);
    const count = (st: EpisodeState) => eps.filter((e) => e.state === st).length;
    return {
      ...s,
      total: eps.filter((e) => e.state !== 'ignored' && e.state !== 'upcoming').length,
      downloaded: count('downloaded'),
      grabbed: count('grabbed'),
      wanted: count('wanted'),
    };
  };

  const store = (show: CatalogShow, backfill: boolean) => {
    if (!shows.has(show.id)) shows.set(show.id, showSummary({ tvmazeId: show.id, name: show.name, status: show.status ?? 'Running', backfill }));
    for (const e of show.episodes) {
      const state: EpisodeState = !e.aired ? 'upcoming' : backfill ? 'wanted' : 'ignored';
      const old = episodes.get(e.id);
      episodes.set(
        e.id,
        old
          ? { ...old, state: old.state === 'upcoming' && e.aired ? 'wanted' : old.state }
          : episode({ tvmazeEpId: e.id, showId: show.id, season: e.season, number: e.number, title: e.title ?? null, state }),
      );
    }
  };

  const list = () => [...shows.values()].map(summary).sort((a, b) => a.name.localeCompare(b.name));

  const handlers: Record<string, (args: Record<string, unknown>) => unknown> = {
    search_tvmaze: ({ query }) =>
      catalog
        .filter((s) => s.name.toLowerCase().includes(String(query).trim().toLowerCase()))
        .map(
          (s): ShowSearchResult => ({
            id: s.id,
            name: s.name,
            status: s.status ?? 'Running',
            premiered: null,
            ended: null,
            network: null,
            poster: null,
            genres: [],
            summary: null,
            followed: shows.has(s.id),
          }),
        ),
    follow_show: ({ tvmazeId, backfill }) => {
      const show = find(tvmazeId);
      store(show, backfill === true);
      activity.unshift({ id: activity.length + 1, ts: 0, kind: 'follow', showId: show.id, message: `Following ${show.name}` });
      return list().find((s) => s.tvmazeId === tvmazeId);
    },
    unfollow_show: ({ tvmazeId }) => {
      shows.delete(tvmazeId as number);
      for (const [id, e] of episodes) if (e.showId === tvmazeId) episodes.delete(id);
      return null;
    },
    get_shows: () => list(),
    get_show_episodes: ({ tvmazeId }) =>
      [...episodes.values()].filter((e) => e.showId === tvmazeId).sort((a, b) => a.season - b.season || a.number - b.number),
    refresh_show: ({ tvmazeId }) => {
      store(find(tvmazeId), true);
      return null;
    },
    set_episode_state: ({ tvmazeEpId, newState, grabbedTitle }) => {
      if (!SETTABLE.has(String(newState))) throw new Error(`invalid episode state ${String(newState)}`);
      const e = episodes.get(tvmazeEpId as number);
      if (e)
        episodes.set(e.tvmazeEpId, {
          ...e,
          state: newState as EpisodeState,
          grabbedTitle: grabbedTitle == null ? e.grabbedTitle : String(grabbedTitle),
        });
      return null;
    },
    preview_show_grabs: ({ tvmazeId }) => {
      if (!shows.has(tvmazeId as number)) throw new Error('show not followed');
      return picks.get(tvmazeId as number) ?? [];
    },
    run_scheduler_now: () => {
      cycles++;
      return null;
    },
    get_activity: () => activity.slice(0, 100),
  };

  return {
    handlers,
    episodes,
    activity,
    setPicks: (showId: number, p: EpisodePick[]) => picks.set(showId, p),
    cycles: () => cycles,
    // Aires an upcoming episode in TVmaze's data (the next refresh will see it).
    air(epId: number) {
      for (const s of catalog) for (const e of s.episodes) if (e.id === epId) e.aired = true;
    },
  };
}
