// The Search screen's slice: query, kind, sort, filters, results and grab states.
import { errorMessage } from '../../app/bridge';
import type { SliceCreator, Toaster } from '../../app/slice';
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
  setQuery(q: string): void;
  setKind(k: Kind): void;
  setSort(s: SortKey): void;
  setShowHidden(v: boolean): void;
  setFilter(group: FilterGroup, value: string): void;
  runSearch(): Promise<void>;
  grab(release: RankedRelease): Promise<void>;
  resetSearch(): void;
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

export const createSearchSlice: SliceCreator<SearchSlice, Toaster> = (set, get) => {
  let searchNo = 0;
  return {
    ...searchDefaults,
    kind: 'all',
    sort: 'score',
    filters: NO_FILTERS,
    grabState: {},
    resultsAt: 0,
    setQuery: (query) => set({ query }),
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
        if (mine !== searchNo) return;
        set({ results, searching: false, resultsAt: performance.now() });
      } catch (e) {
        if (mine !== searchNo) return;
        set({ results: null, searchError: errorMessage(e), searching: false });
      }
    },
    grab: async (release) => {
      const key = releaseKey(release);
      set((s) => ({ grabState: { ...s.grabState, [key]: 'loading' } }));
      try {
        const res = await commands.grab(release);
        set((s) => ({ grabState: { ...s.grabState, [key]: 'done' } }));
        get().toast(res.detail, 'ok');
      } catch (e) {
        set((s) => ({ grabState: { ...s.grabState, [key]: 'error' } }));
        get().toast(errorMessage(e), 'bad');
      }
    },
    resetSearch: () => {
      searchNo++;
      set({ ...searchDefaults });
    },
  };
};
