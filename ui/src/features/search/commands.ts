// Search's commands and the records they exchange, under the keys the core writes.
import { command, invoke } from '../../app/bridge';

export interface ParsedRelease {
  resolution: string | null;
  source: string | null;
  codec: string | null;
  audio: string | null;
  hdr: string | null;
  group: string | null;
  season: number | null;
  episode: number | null;
  year: number | null;
  proper: boolean;
  /** REPACK or RERIP (then `proper` is set as well). */
  repack?: boolean;
  seasonPack: boolean;
  cleanTitle: string;
}

export interface RankedRelease {
  guid: string | null;
  title: string;
  size: number | null;
  indexer: string | null;
  indexerId?: number | null;
  infoUrl: string | null;
  downloadUrl: string | null;
  magnetUrl: string | null;
  infoHash?: string | null;
  seeders: number | null;
  leechers: number | null;
  publishDate: string | null;
  age: number | null;
  parsed: ParsedRelease;
  score: number;
  dupeCount: number;
  alsoOn: string[];
  kind: string;
  relevant: boolean;
}

export interface IndexerOutcome {
  id: number;
  name: string;
  count: number;
  ok: boolean;
  timedOut: boolean;
  /** Cut short by Stop. */
  stopped?: boolean;
  elapsedMs: number;
  /** Something about the answer the user should know, e.g. that it was cut short. */
  detail?: string | null;
}

export interface SearchOutcome {
  releases: RankedRelease[];
  totalBeforeDedupe: number;
  indexers: IndexerOutcome[];
}

export interface GrabResult {
  ok: boolean;
  detail: string;
}

export interface SearchArgs {
  query: string;
  kind: string;
  indexerIds: number[];
  /** Names the search for its progress events and for stop_search. */
  searchId?: string;
}

/** An indexer still asked. */
export interface WaitingIndexer {
  id: number;
  name: string;
}

/** One step of a running search: first every indexer waiting, then one per finished indexer. */
export interface SearchProgress {
  searchId: string;
  waiting: WaitingIndexer[];
  indexer: IndexerOutcome | null;
  /** The finished indexers' releases, ranked and folded. */
  result: SearchOutcome;
}

export const SEARCH_PROGRESS_EVENT = 'search-progress';

/** What qBittorrent holds, for marking releases already there. */
export interface HeldTorrent {
  hash: string;
  name: string;
}

export interface GrabArgs {
  title: string;
  kind: string;
  magnetUrl: string | null;
  downloadUrl: string | null;
  /** Bytes, for the grab ledger; null when the indexer gave none. */
  size: number | null;
  infoHash: string | null;
  /** Sent for the episode a search was started from. */
  episode: boolean;
  /** Where the release was found, for the grab history. */
  indexer: string | null;
}

const searchCommand = command<SearchArgs, SearchOutcome>('search', {
  query: true,
  kind: true,
  indexerIds: true,
  searchId: true,
});
const stopSearchCommand = command<{ searchId: string }, boolean>('stop_search', { searchId: true });
// The Downloads screen lists this command; Search only reads the names and hashes.
const heldCommand = command<{ all: boolean }, { torrents: HeldTorrent[] }>('downloads', { all: true });
const grabCommand = command<GrabArgs, GrabResult>('grab', {
  title: true,
  kind: true,
  magnetUrl: true,
  downloadUrl: true,
  size: true,
  infoHash: true,
  episode: true,
  indexer: true,
});

export const SEARCH_COMMANDS = [searchCommand, stopSearchCommand, grabCommand] as const;

export const search = (query: string, kind: string, indexerIds: number[] = [], searchId?: string) =>
  invoke(searchCommand, searchId ? { query, kind, indexerIds, searchId } : { query, kind, indexerIds });

export const stopSearch = (searchId: string) => invoke(stopSearchCommand, { searchId });

export const heldTorrents = async (): Promise<HeldTorrent[]> => (await invoke(heldCommand, { all: true })).torrents;

// Bytes as the ledger keeps them: a positive whole number, or null when not known.
const knownSize = (size: number | null): number | null =>
  typeof size === 'number' && Number.isFinite(size) && size > 0 ? Math.round(size) : null;

export const grab = (
  release: Pick<RankedRelease, 'title' | 'kind' | 'magnetUrl' | 'downloadUrl' | 'size' | 'infoHash' | 'indexer'>,
  episode = false,
) =>
  invoke(grabCommand, {
    title: release.title,
    kind: release.kind,
    magnetUrl: release.magnetUrl ?? null,
    downloadUrl: release.downloadUrl ?? null,
    size: knownSize(release.size),
    infoHash: release.infoHash ?? null,
    episode,
    indexer: release.indexer ?? null,
  });
