// Records exchanged with the core, under the keys the core writes.

export interface QualityProfile {
  resolutions: string[];
  codec: string;
  maxSizeGb: number;
  allowSeasonPacks: boolean;
}

export interface Config {
  prowlarrUrl: string;
  prowlarrApiKey: string;
  qbitUrl: string;
  qbitUsername: string;
  qbitPassword: string;
  qbitCategory: string;
  seedPolicy: string;
  seedRatio: number;
  savePathMovies: string;
  savePathTv: string;
  addPaused: boolean;
  defaultQuality: QualityProfile;
  schedulerMinutes: number;
  notifyOnGrab: boolean;
  closeToTray: boolean;
  agentBaseUrl: string;
  agentModel: string;
  agentEnabled: boolean;
  agentMinFreeDiskGb: number;
  medicMode: string;
}

export interface ConnectionStatus {
  prowlarrOk: boolean;
  prowlarrDetail: string;
  qbitOk: boolean;
  qbitDetail: string;
}

export interface ActivityEntry {
  id?: number;
  ts: number;
  kind: string;
  text: string;
}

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

export interface Torrent {
  hash: string;
  name: string;
  size: number;
  progress: number;
  dlspeed: number;
  upspeed: number;
  eta: number;
  state: string;
  category: string;
  save_path: string;
  added_on: number;
  num_seeds: number;
  num_leechs: number;
  ratio: number;
  content_path: string;
}

export interface TransferInfo {
  dl_info_speed: number;
  up_info_speed: number;
  dl_info_data: number;
  up_info_data: number;
}

export interface DownloadsAnswer {
  torrents: Torrent[];
  transfer: TransferInfo | null;
}

export interface ProwlarrIndexer {
  id: number;
  name: string;
  enable: boolean;
  protocol: string | null;
  privacy: string | null;
  capabilities?: unknown;
}

export interface IndexerDef {
  name: string;
  description: string;
  privacy: string;
  language: string;
}

export interface AppInfo {
  version: string;
  mode: string;
  dataDir: string;
  configPath: string;
}

export interface AgentStep {
  runId: unknown;
  kind: string;
  payload: unknown;
}
