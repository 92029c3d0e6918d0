// The Search screen's slice: query, kind, sort, filters, the live search, results and grab states.
import { errorInfo, errorMessage, onEvent, type ErrorInfo } from '../../app/bridge';
import type { LinkedEpisode, Navigator, ServiceNotes, ShowsLink, SliceCreator, Toaster } from '../../app/slice';
import { ageDays, shownSize } from '../../format';
import * as commands from './commands';
import {
  SEARCH_PROGRESS_EVENT,
  type HeldTorrent,
  type IndexerOutcome,
  type RankedRelease,
  type SearchOutcome,
  type SearchProgress,
  type WaitingIndexer,
} from './commands';

export type Kind = 'all' | 'movies' | 'tv';
export type SortKey = 'score' | 'title' | 'size' | 'seeders' | 'indexer' | 'age';
export type SortDir = 'desc' | 'asc';
export type FilterGroup = 'resolution' | 'codec' | 'source';
export type GrabState = 'loading' | 'done' | 'error';

// Quick filters: within a group any chosen value passes (1080p or 2160p); the groups and the
// other filters must all pass. Sizes in GB (10^9 bytes), compared as the list shows them: "Max GB
// 13" keeps a release shown as "13.0 GB".
export interface Filters {
  resolution: string[];
  codec: string[];
  source: string[];
  minSeeders: number | null;
  minSizeGb: number | null;
  maxSizeGb: number | null;
  text: string;
}

export const FILTER_CHOICES: Record<FilterGroup, readonly string[]> = {
  resolution: ['2160p', '1080p', '720p'],
  codec: ['x265', 'x264'],
  source: ['WEB-DL', 'BluRay', 'HDTV', 'Remux'],
};

export const NO_FILTERS: Filters = {
  resolution: [],
  codec: [],
  source: [],
  minSeeders: null,
  minSizeGb: null,
  maxSizeGb: null,
  text: '',
};

export const filtersSet = (f: Filters): boolean =>
  f.resolution.length > 0 ||
  f.codec.length > 0 ||
  f.source.length > 0 ||
  f.minSeeders != null ||
  f.minSizeGb != null ||
  f.maxSizeGb != null ||
  f.text.trim() !== '';

// The way a column sorts when first chosen: names A to Z, numbers largest first, newest first.
export const defaultDir = (key: SortKey): SortDir => (key === 'title' || key === 'indexer' ? 'asc' : 'desc');

// The episode of a followed show that started the current search.
export interface EpisodeLink {
  showName: string;
  episode: LinkedEpisode;
}

// An indexer's chip while a search runs and after.
export type ChipState = 'waiting' | 'done' | 'failed' | 'timedOut' | 'stopped';
export interface IndexerChipInfo {
  id: number;
  name: string;
  state: ChipState;
  report: IndexerOutcome | null;
}

// What qBittorrent holds, by info hash (lower case) and by normalised name.
export interface HeldIndex {
  hashes: Set<string>;
  names: Set<string>;
}

export interface SearchSlice {
  query: string;
  kind: Kind;
  sort: SortKey;
  sortDir: SortDir;
  searching: boolean;
  hasSearched: boolean;
  results: SearchOutcome | null;
  // The last search's failure, with the kind and service the core named.
  searchError: ErrorInfo | null;
  showHidden: boolean;
  filters: Filters;
  grabState: Record<string, GrabState>;
  episodeLink: EpisodeLink | null;
  // The running search's id, and the indexers it still waits for (in the order asked).
  searchId: string | null;
  waiting: WaitingIndexer[];
  indexerOrder: number[];
  held: HeldIndex;
  // A release already in qBittorrent whose grab waits for the user's word.
  pendingGrab: RankedRelease | null;
  setQuery(q: string): void;
  setKind(k: Kind): void;
  setSort(s: SortKey): void;
  // A column header: the same column flips its direction, another starts in its own.
  sortBy(s: SortKey): void;
  setShowHidden(v: boolean): void;
  // Adds the value to its group, or takes it out when it is there.
  setFilter(group: FilterGroup, value: string): void;
  setFilterValues(change: Partial<Pick<Filters, 'minSeeders' | 'minSizeGb' | 'maxSizeGb' | 'text'>>): void;
  clearFilters(): void;
  runSearch(): Promise<void>;
  stopSearch(): Promise<void>;
  // Reads what qBittorrent holds again (quietly: unreachable marks nothing).
  refreshHeld(): Promise<void>;
  // Grab, but ask first when qBittorrent already holds the release (`held`: the caller knows it
  // does).
  askGrab(release: RankedRelease, held?: boolean): Promise<void>;
  confirmGrab(): Promise<void>;
  cancelGrab(): void;
  grab(release: RankedRelease): Promise<void>;
  findReleaseForEpisode(showName: string, episode: LinkedEpisode): Promise<void>;
  resetSearch(): void;
  // Drops a failed search's error (it is stale once the settings changed).
  clearSearchError(): void;
  // When the latest answer arrived (performance.now), for the paint measurement.
  resultsAt: number;
}

export const releaseKey = (r: Pick<RankedRelease, 'guid' | 'title'>): string => r.guid || r.title;

const searchDefaults: Pick<
  SearchSlice,
  | 'query'
  | 'searching'
  | 'hasSearched'
  | 'results'
  | 'searchError'
  | 'showHidden'
  | 'episodeLink'
  | 'searchId'
  | 'waiting'
  | 'indexerOrder'
  | 'pendingGrab'
> = {
  query: '',
  searching: false,
  hasSearched: false,
  results: null,
  searchError: null,
  showHidden: false,
  episodeLink: null,
  searchId: null,
  waiting: [],
  indexerOrder: [],
  pendingGrab: null,
};

export interface VisibleList {
  releases: RankedRelease[];
  weak: number;
  filteredOut: number;
}

// ---- what qBittorrent holds ----

export const heldName = (name: string): string =>
  name
    .toLowerCase()
    .replace(/[\s._\-]+/g, ' ')
    .trim();

function releaseHash(r: Pick<RankedRelease, 'infoHash' | 'magnetUrl'>): string | null {
  if (r.infoHash) return r.infoHash.toLowerCase();
  const m = /xt=urn:btih:([0-9a-z]+)/i.exec(r.magnetUrl ?? '');
  return m ? m[1]!.toLowerCase() : null;
}

export function heldIndex(torrents: readonly HeldTorrent[]): HeldIndex {
  return {
    hashes: new Set(torrents.map((t) => t.hash.toLowerCase())),
    names: new Set(torrents.map((t) => heldName(t.name)).filter((n) => n !== '')),
  };
}

// The same info hash, or the same name.
export function isHeld(r: Pick<RankedRelease, 'infoHash' | 'magnetUrl' | 'title'>, held: HeldIndex): boolean {
  const h = releaseHash(r);
  return (h != null && held.hashes.has(h)) || held.names.has(heldName(r.title));
}

// ---- the visible list ----

function sortValue(r: RankedRelease, sort: SortKey, now: number): number | string | null {
  switch (sort) {
    case 'score':
      return r.score;
    case 'seeders':
      return r.seeders;
    case 'size':
      return r.size;
    case 'age': {
      const d = ageDays(r.publishDate, r.age, now);
      return d == null ? null : -d;
    }
    case 'title':
      return r.title.toLowerCase();
    case 'indexer':
      return r.indexer ? r.indexer.toLowerCase() : null;
  }
}

function passes(r: RankedRelease, f: Filters, words: string[]): boolean {
  const p = r.parsed;
  if (f.resolution.length && !f.resolution.includes(p?.resolution ?? '')) return false;
  if (f.codec.length && !f.codec.includes(p?.codec ?? '')) return false;
  if (f.source.length && !f.source.includes(p?.source ?? '')) return false;
  if (f.minSeeders != null && (r.seeders ?? 0) < f.minSeeders) return false;
  if (f.minSizeGb != null || f.maxSizeGb != null) {
    // A release of unknown size cannot be vouched for by a size filter.
    const size = shownSize(r.size);
    if (size == null) return false;
    if (f.minSizeGb != null && size < Math.round(f.minSizeGb * 1e9)) return false;
    if (f.maxSizeGb != null && size > Math.round(f.maxSizeGb * 1e9)) return false;
  }
  if (words.length) {
    const t = r.title.toLowerCase();
    if (!words.every((w) => t.includes(w))) return false;
  }
  return true;
}

// The list the screen shows: weak matches hidden unless asked for, filters, sort. Numbers sort
// largest first ("desc") or smallest first; a missing seeder count counts as 0 and a missing
// size or age sorts last either way. Equal keys keep the order of the result.
export function visibleReleases(
  releases: RankedRelease[],
  opts: { showHidden: boolean; filters: Filters; sort: SortKey; sortDir?: SortDir },
  now = Date.now(),
): VisibleList {
  const dir = opts.sortDir ?? 'desc';
  const weak = releases.reduce((n, r) => n + (r.relevant ? 0 : 1), 0);
  const shown = opts.showHidden ? releases : releases.filter((r) => r.relevant);
  const words = opts.filters.text.toLowerCase().split(/\s+/).filter(Boolean);
  const kept = shown.filter((r) => passes(r, opts.filters, words));
  const keyed = kept.map((r, i) => {
    let k = sortValue(r, opts.sort, now);
    if (k == null && opts.sort === 'seeders') k = 0;
    return { r, i, k };
  });
  const sign = dir === 'desc' ? -1 : 1;
  keyed.sort((a, b) => {
    if (a.k === b.k) return a.i - b.i;
    if (a.k == null) return 1;
    if (b.k == null) return -1;
    const c = typeof a.k === 'string' ? a.k.localeCompare(b.k as string) : (a.k as number) < (b.k as number) ? -1 : 1;
    return c === 0 ? a.i - b.i : sign * c;
  });
  return { releases: keyed.map((x) => x.r), weak, filteredOut: shown.length - kept.length };
}

// The chips: every indexer of the search in the order asked, live while it runs.
export function indexerChips(
  results: SearchOutcome | null,
  waiting: readonly WaitingIndexer[],
  order: readonly number[],
): IndexerChipInfo[] {
  const chips: IndexerChipInfo[] = (results?.indexers ?? []).map((ix) => ({
    id: ix.id,
    name: ix.name,
    report: ix,
    state: ix.ok ? 'done' : ix.timedOut ? 'timedOut' : ix.stopped ? 'stopped' : 'failed',
  }));
  for (const w of waiting)
    if (!chips.some((c) => c.id === w.id)) chips.push({ id: w.id, name: w.name, state: 'waiting', report: null });
  const at = (id: number) => {
    const i = order.indexOf(id);
    return i < 0 ? order.length : i;
  };
  return chips.map((c, i) => ({ c, i })).sort((a, b) => at(a.c.id) - at(b.c.id) || a.i - b.i).map((x) => x.c);
}

// What a screen reader hears of a search as it goes: the releases shown so far and the indexers
// still out ("12 results, 1 indexer still searching"), or the outcome once all have answered.
export function searchProgressText(
  shown: number,
  chips: readonly Pick<IndexerChipInfo, 'state'>[],
  searching: boolean,
  failed: boolean,
): string {
  if (failed) return 'Search failed';
  const results = `${shown} ${shown === 1 ? 'result' : 'results'}`;
  const out = chips.filter((c) => c.state === 'waiting').length;
  if (searching && out > 0) return `${results}, ${out} ${out === 1 ? 'indexer' : 'indexers'} still searching`;
  if (searching) return 'Searching…';
  const bad = chips.filter((c) => c.state === 'failed' || c.state === 'timedOut').length;
  return bad > 0 ? `${results}, ${bad} ${bad === 1 ? 'indexer' : 'indexers'} failed` : results;
}

// ---- kept across reloads ----

export const PREFS_KEY = 'veltrin.search';

export interface SearchPrefs {
  kind: Kind;
  sort: SortKey;
  sortDir: SortDir;
  filters: Filters;
}

const KINDS: readonly Kind[] = ['all', 'movies', 'tv'];
const SORT_KEYS: readonly SortKey[] = ['score', 'title', 'size', 'seeders', 'indexer', 'age'];

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

const numOrNull = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null);

function choices(v: unknown, allowed: readonly string[]): string[] {
  return Array.isArray(v) ? allowed.filter((a) => v.includes(a)) : [];
}

// What was kept, read leniently: anything unreadable falls back to the defaults.
export function loadPrefs(): SearchPrefs {
  const prefs: SearchPrefs = { kind: 'all', sort: 'score', sortDir: 'desc', filters: NO_FILTERS };
  let raw: unknown;
  try {
    raw = JSON.parse(storage()?.getItem(PREFS_KEY) ?? 'null');
  } catch {
    return prefs;
  }
  if (!raw || typeof raw !== 'object') return prefs;
  const o = raw as Record<string, unknown>;
  if (KINDS.includes(o.kind as Kind)) prefs.kind = o.kind as Kind;
  if (SORT_KEYS.includes(o.sort as SortKey)) prefs.sort = o.sort as SortKey;
  prefs.sortDir = o.sortDir === 'asc' ? 'asc' : 'desc';
  const f = (o.filters && typeof o.filters === 'object' ? o.filters : {}) as Record<string, unknown>;
  prefs.filters = {
    resolution: choices(f.resolution, FILTER_CHOICES.resolution),
    codec: choices(f.codec, FILTER_CHOICES.codec),
    source: choices(f.source, FILTER_CHOICES.source),
    minSeeders: numOrNull(f.minSeeders),
    minSizeGb: numOrNull(f.minSizeGb),
    maxSizeGb: numOrNull(f.maxSizeGb),
    text: typeof f.text === 'string' ? f.text.slice(0, 200) : '',
  };
  return prefs;
}

export function savePrefs(p: SearchPrefs): void {
  try {
    storage()?.setItem(PREFS_KEY, JSON.stringify(p));
  } catch {
    // A full or refused storage only costs the memory across reloads.
  }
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
  let unlisten: (() => void) | null = null;
  const prefs = loadPrefs();
  // The kind the user chose. A search for an episode runs as TV without changing it: it is the
  // kind kept for later searches, and Home brings it back.
  let chosenKind = prefs.kind;
  const keep = () => {
    const s = get();
    savePrefs({ kind: chosenKind, sort: s.sort, sortDir: s.sortDir, filters: s.filters });
  };
  const setFilters = (change: (f: Filters) => Filters) => {
    set((s) => ({ filters: change(s.filters) }));
    keep();
  };
  const onProgress = (p: SearchProgress) => {
    const s = get();
    if (!p || p.searchId !== s.searchId || !s.searching) return;
    const order = p.indexer == null ? p.waiting.map((w) => w.id) : s.indexerOrder;
    set({ results: p.result, waiting: p.waiting, indexerOrder: order, resultsAt: performance.now() });
  };
  const refreshHeld = async () => {
    try {
      set({ held: heldIndex(await commands.heldTorrents()) });
    } catch {
      // qBittorrent unreachable: nothing is marked.
    }
  };
  const newSearchId = () => `${Date.now().toString(36)}-${++searchNo}-${Math.random().toString(36).slice(2, 8)}`;
  return {
    ...searchDefaults,
    kind: prefs.kind,
    sort: prefs.sort,
    sortDir: prefs.sortDir,
    filters: prefs.filters,
    grabState: {},
    held: { hashes: new Set(), names: new Set() },
    refreshHeld,
    resultsAt: 0,
    setQuery: (query) => set({ query, episodeLink: null }),
    setKind: (kind) => {
      chosenKind = kind;
      set({ kind });
      keep();
    },
    setSort: (sort) => {
      set({ sort, sortDir: defaultDir(sort) });
      keep();
    },
    sortBy: (sort) => {
      set((s) => ({
        sort,
        sortDir: s.sort === sort ? (s.sortDir === 'asc' ? 'desc' : 'asc') : defaultDir(sort),
      }));
      keep();
    },
    setShowHidden: (showHidden) => set({ showHidden }),
    setFilter: (group, value) =>
      setFilters((f) => ({
        ...f,
        [group]: f[group].includes(value) ? f[group].filter((v) => v !== value) : [...f[group], value],
      })),
    setFilterValues: (change) => setFilters((f) => ({ ...f, ...change })),
    clearFilters: () => setFilters(() => NO_FILTERS),
    runSearch: async () => {
      const q = get().query.trim();
      if (!q) return;
      if (!unlisten) unlisten = onEvent<SearchProgress>(SEARCH_PROGRESS_EVENT, onProgress);
      const id = newSearchId();
      set({
        searching: true,
        hasSearched: true,
        searchError: null,
        showHidden: false,
        searchId: id,
        results: null,
        waiting: [],
        indexerOrder: [],
      });
      void refreshHeld();
      try {
        // The core stops the previous search when this one starts.
        const results = await commands.search(q, get().kind, [], id);
        get().noteCall('prowlarr', null);
        if (get().searchId !== id) return;
        set({ results, searching: false, waiting: [], resultsAt: performance.now() });
      } catch (e) {
        const error = errorInfo(e);
        get().noteCall('prowlarr', error);
        if (get().searchId !== id) return;
        set({ results: null, searchError: error, searching: false, waiting: [] });
      }
    },
    stopSearch: async () => {
      const { searchId, searching } = get();
      if (!searching || !searchId) return;
      try {
        // The search's own answer follows at once with what has arrived.
        await commands.stopSearch(searchId);
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
      }
    },
    askGrab: async (release, held = false) => {
      if (held || isHeld(release, get().held)) {
        set({ pendingGrab: release });
        return;
      }
      await get().grab(release);
    },
    confirmGrab: async () => {
      const r = get().pendingGrab;
      set({ pendingGrab: null });
      if (r) await get().grab(r);
    },
    cancelGrab: () => set({ pendingGrab: null }),
    grab: async (release) => {
      const key = releaseKey(release);
      set((s) => ({ grabState: { ...s.grabState, [key]: 'loading' } }));
      const linked = get().episodeLink;
      try {
        const res = await commands.grab(release, !!linked && coversEpisode(release, linked.episode));
        get().noteCall('qbit', null);
        set((s) => ({ grabState: { ...s.grabState, [key]: 'done' } }));
        get().toast(res.detail, 'ok');
      } catch (e) {
        set((s) => ({ grabState: { ...s.grabState, [key]: 'error' } }));
        get().noteCall(null, errorInfo(e));
        get().toast(errorMessage(e), 'bad');
        return;
      }
      const h = releaseHash(release);
      set((s) => ({
        held: {
          hashes: h ? new Set([...s.held.hashes, h]) : s.held.hashes,
          names: new Set([...s.held.names, heldName(release.title)]),
        },
      }));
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
      const { searchId, searching } = get();
      if (searching && searchId) void commands.stopSearch(searchId).catch(() => undefined);
      set({ ...searchDefaults, kind: chosenKind });
    },
  };
};
