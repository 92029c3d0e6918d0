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
}

export interface GrabArgs {
  title: string;
  kind: string;
  magnetUrl: string | null;
  downloadUrl: string | null;
}

const searchCommand = command<SearchArgs, SearchOutcome>('search', { query: true, kind: true, indexerIds: true });
const grabCommand = command<GrabArgs, GrabResult>('grab', { title: true, kind: true, magnetUrl: true, downloadUrl: true });

export const SEARCH_COMMANDS = [searchCommand, grabCommand] as const;

export const search = (query: string, kind: string, indexerIds: number[] = []) =>
  invoke(searchCommand, { query, kind, indexerIds });

export const grab = (release: Pick<RankedRelease, 'title' | 'kind' | 'magnetUrl' | 'downloadUrl'>) =>
  invoke(grabCommand, {
    title: release.title,
    kind: release.kind,
    magnetUrl: release.magnetUrl ?? null,
    downloadUrl: release.downloadUrl ?? null,
  });
