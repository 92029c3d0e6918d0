// The Search screen's slice: query, kind, sort, filters, results and grab states.
import { errorMessage } from '../../app/bridge';
import type { LinkedEpisode, Navigator, ServiceNotes, ShowsLink, SliceCreator, Toaster } from '../../app/slice';
import { ageDays } from '../../format';
import * as commands from './commands';
import type { RankedRelease, SearchOutcome } from './commands';

export type Kind = 'all' | 'movies' | 'tv';
export type SortKey = 'score' | 'seeders' | 'size' | 'age';
export type FilterGroup = 'resolution' | 'codec' | 'source';
export type Filters = Record<FilterGroup, string | null>;
export type GrabState = 'loading' | 'done' | 'error';

export const FILTER_CHOICES: Record<FilterGroup, readonly string[]> = {
  resolution: ['2160p', '1080p', '720p'],
  codec: ['x265', 'x264'],
  source: ['WEB-DL', 'BluRay', 'HDTV', 'Remux'],
};

// The episode of a followed show that started the current search.
export interface EpisodeLink {
  showName: string;
  episode: LinkedEpisode;
}

export interface SearchSlice {
  query: string;
  kind: Kind;
  sort: SortKey;
  searching: boolean;
  hasSearched: boolean;
  results: SearchOutcome | null;
  searchError: string | null;
  showHidden: boolean;
  filters: Filters;
  grabState: Record<string, GrabState>;
  episodeLink: EpisodeLink | null;
  setQuery(q: string): void;
  setKind(k: Kind): void;
  setSort(s: SortKey): void;
  setShowHidden(v: boolean): void;
  setFilter(group: FilterGroup, value: string): void;
  runSearch(): Promise<void>;
  grab(release: RankedRelease): Promise<void>;
  findReleaseForEpisode(showName: string, episode: LinkedEpisode): Promise<void>;
  resetSearch(): void;
  // Drops a failed search's error (it is stale once the settings changed).
  clearSearchError(): void;
  // When the latest answer arrived (performance.now), for the paint measurement.
  resultsAt: number;
}

export const releaseKey = (r: Pick<RankedRelease, 'guid' | 'title'>): string => r.guid || r.title;

const NO_FILTERS: Filters = { resolution: null, codec: null, source: null };

const searchDefaults = {
  query: '',
  searching: false,
  hasSearched: false,
  results: null,
  searchError: null,
  showHidden: false,
  episodeLink: null,
} as const;

export interface VisibleList {
  releases: RankedRelease[];
  weak: number;
  filteredOut: number;
}

function sortValue(r: RankedRelease, sort: SortKey, now: number): number {
  switch (sort) {
    case 'score':
      return r.score;
    case 'seeders':
      return r.seeders ?? 0;
    case 'size':
      return r.size ?? 0;
    case 'age': {
      const d = ageDays(r.publishDate, r.age, now);
      return d == null ? -Infinity : -d;
    }
  }
}

// The list the screen shows: weak matches hidden unless asked for, quick filters, sort.
export function visibleReleases(
  releases: RankedRelease[],
  opts: { showHidden: boolean; filters: Filters; sort: SortKey },
  now = Date.now(),
): VisibleList {
  const weak = releases.reduce((n, r) => n + (r.relevant ? 0 : 1), 0);
  const shown = opts.showHidden ? releases : releases.filter((r) => r.relevant);
  const kept = shown.filter(
    (r) =>
      (opts.filters.resolution == null || r.parsed?.resolution === opts.filters.resolution) &&
      (opts.filters.codec == null || r.parsed?.codec === opts.filters.codec) &&
      (opts.filters.source == null || r.parsed?.source === opts.filters.source),
  );
  const keyed = kept.map((r, i) => ({ r, i, k: sortValue(r, opts.sort, now) }));
  keyed.sort((a, b) => (b.k === a.k ? a.i - b.i : b.k > a.k ? 1 : -1));
  return { releases: keyed.map((x) => x.r), weak, filteredOut: shown.length - kept.length };
}

const pad2 = (n: number) => String(n).padStart(2, '0');

// The query for one episode: the show name without the punctuation that indexers trip over,
// then "S03E07".
export function episodeQuery(showName: string, season: number, number: number): string {
  const name = showName
    .replace(/['\u2018\u2019]/g, '')
    .replace(/[:,.()!?]/g, ' ')
    .replace(/&/g, ' and ')
    .replace(/\s+/g, ' ')
    .trim();
  return `${name} S${pad2(season)}E${pad2(number)}`;
}

// Whether a grabbed release covers the linked episode: same season, and that episode or the
// whole season.
export function coversEpisode(release: Pick<RankedRelease, 'parsed'>, episode: LinkedEpisode): boolean {
  const p = release.parsed;
  if (!p || p.season == null || p.season !== episode.season) return false;
  return p.episode === episode.number || p.seasonPack;
}

export const createSearchSlice: SliceCreator<SearchSlice, Toaster & Navigator & ShowsLink & ServiceNotes> = (set, get) => {
  let searchNo = 0;
  return {
    ...searchDefaults,
    kind: 'all',
    sort: 'score',
    filters: NO_FILTERS,
    grabState: {},
    resultsAt: 0,
    setQuery: (query) => set({ query, episodeLink: null }),
    setKind: (kind) => set({ kind }),
    setSort: (sort) => set({ sort }),
    setShowHidden: (showHidden) => set({ showHidden }),
    setFilter: (group, value) =>
      set((s) => ({ filters: { ...s.filters, [group]: s.filters[group] === value ? null : value } })),
    runSearch: async () => {
      const q = get().query.trim();
      if (!q) return;
      const mine = ++searchNo;
      set({ searching: true, hasSearched: true, searchError: null, showHidden: false });
      try {
        const results = await commands.search(q, get().kind);
        get().noteCall('prowlarr', null);
        if (mine !== searchNo) return;
        set({ results, searching: false, resultsAt: performance.now() });
      } catch (e) {
        get().noteCall('prowlarr', errorMessage(e));
        if (mine !== searchNo) return;
        set({ results: null, searchError: errorMessage(e), searching: false });
      }
    },
    grab: async (release) => {
      const key = releaseKey(release);
      set((s) => ({ grabState: { ...s.grabState, [key]: 'loading' } }));
      try {
        const res = await commands.grab(release);
        get().noteCall('qbit', null);
        set((s) => ({ grabState: { ...s.grabState, [key]: 'done' } }));
        get().toast(res.detail, 'ok');
      } catch (e) {
        set((s) => ({ grabState: { ...s.grabState, [key]: 'error' } }));
        get().noteCall(null, errorMessage(e));
        get().toast(errorMessage(e), 'bad');
        return;
      }
      const link = get().episodeLink;
      if (link && coversEpisode(release, link.episode)) {
        set({ episodeLink: null });
        await get().markEpisodeGrabbed(link.episode.tvmazeEpId, release.title);
      }
    },
    findReleaseForEpisode: async (showName, episode) => {
      const { tvmazeEpId, season, number } = episode;
      set({
        episodeLink: { showName, episode: { tvmazeEpId, season, number } },
        query: episodeQuery(showName, season, number),
        kind: 'tv',
      });
      get().setView('search');
      get().selectShow(null);
      await get().runSearch();
    },
    clearSearchError: () => set((s) => (s.searchError ? { searchError: null, hasSearched: false, results: null } : {})),
    resetSearch: () => {
      searchNo++;
      set({ ...searchDefaults });
    },
  };
};
