// Downloads' commands and the qBittorrent records they return, under qBittorrent's own keys.
import { command, invoke } from '../../app/bridge';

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

// One torrent's details under qBittorrent's keys (torrents/properties, trackers and files).
export interface TorrentProperties {
  save_path: string;
  total_size: number;
  total_downloaded: number;
  total_uploaded: number;
  peers: number;
  peers_total: number;
  seeds: number;
  seeds_total: number;
  addition_date: number;
  completion_date: number;
  share_ratio: number;
  comment: string;
}

export interface TorrentTracker {
  url: string;
  status: number;
  num_peers: number;
  num_seeds: number;
  num_leeches: number;
  msg: string;
}

export interface TorrentFile {
  name: string;
  size: number;
  progress: number;
  priority: number;
}

export interface TorrentDetails {
  hash: string;
  properties: TorrentProperties;
  trackers: TorrentTracker[];
  files: TorrentFile[];
}

export type TorrentAction = 'stop' | 'start' | 'delete' | 'deleteWithFiles';

const downloadsCommand = command<{ all: boolean }, DownloadsAnswer>('downloads', { all: true });
const torrentActionCommand = command<{ action: TorrentAction; hash: string }, null>('torrent_action', {
  action: true,
  hash: true,
});

const torrentDetailsCommand = command<{ hash: string }, TorrentDetails>('torrent_details', { hash: true });

export const DOWNLOADS_COMMANDS = [downloadsCommand, torrentActionCommand, torrentDetailsCommand] as const;

export const downloads = (all = false) => invoke(downloadsCommand, { all });
export const torrentAction = (action: TorrentAction, hash: string) => invoke(torrentActionCommand, { action, hash });
export const torrentDetails = (hash: string) => invoke(torrentDetailsCommand, { hash });
