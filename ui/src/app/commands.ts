// The frame's own commands (links, folders, the activity log), and the list of every command
// the page sends, which the tests compare with the core's table.
import { command, invoke, mode, type NoArgs } from './bridge';
import { AGENT_COMMANDS } from '../features/agent/commands';
import { DOWNLOADS_COMMANDS } from '../features/downloads/commands';
import { INDEXERS_COMMANDS } from '../features/indexers/commands';
import { SEARCH_COMMANDS } from '../features/search/commands';
import { SETTINGS_COMMANDS } from '../features/settings/commands';
import { SHOWS_COMMANDS } from '../features/shows/commands';

// One line of the activity log, newest first.
export interface ActivityEntry {
  id: number;
  ts: number;
  kind: string;
  showId: number | null;
  message: string;
}

const openExternalCommand = command<{ url: string }, null>('open_external', { url: true });
const openFolderCommand = command<{ path: string; reveal: boolean }, null>('open_folder', { path: true, reveal: true });
const activityCommand = command<NoArgs, ActivityEntry[]>('get_activity', {});

export const getActivity = () => invoke(activityCommand, {});

export function isHttpUrl(url: string): boolean {
  try {
    const u = new URL(url);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

// Opens an outside link in the system's browser (desktop) or a new tab (serve), never in
// this page. Only http and https addresses are opened.
export async function openExternal(url: string): Promise<void> {
  if (!isHttpUrl(url)) throw new Error('only http and https links can be opened');
  if (mode() === 'desktop') {
    await invoke(openExternalCommand, { url });
    return;
  }
  window.open(url, '_blank', 'noopener');
}

// Opens a folder with the file manager. A page served to a browser cannot, so the
// answer is the path to show instead.
export async function openFolder(path: string, reveal: boolean): Promise<'opened' | 'show-path'> {
  if (mode() !== 'desktop') return 'show-path';
  await invoke(openFolderCommand, { path, reveal });
  return 'opened';
}

export const ALL_COMMANDS = [
  openExternalCommand,
  openFolderCommand,
  activityCommand,
  ...SEARCH_COMMANDS,
  ...DOWNLOADS_COMMANDS,
  ...INDEXERS_COMMANDS,
  ...SETTINGS_COMMANDS,
  ...AGENT_COMMANDS,
  ...SHOWS_COMMANDS,
] as const;
