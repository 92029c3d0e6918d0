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

export type TorrentAction = 'stop' | 'start' | 'delete';

const downloadsCommand = command<{ all: boolean }, DownloadsAnswer>('downloads', { all: true });
const torrentActionCommand = command<{ action: TorrentAction; hash: string }, null>('torrent_action', {
  action: true,
  hash: true,
});

export const DOWNLOADS_COMMANDS = [downloadsCommand, torrentActionCommand] as const;

export const downloads = (all = false) => invoke(downloadsCommand, { all });
export const torrentAction = (action: TorrentAction, hash: string) => invoke(torrentActionCommand, { action, hash });
