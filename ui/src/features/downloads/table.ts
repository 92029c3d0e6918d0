// The torrent table's rules: which state filter a torrent falls under, the column orders and the
// rows a filter, a name search and a sort leave on screen.
import { isStopped, stateLabel } from '../../format';
import type { Torrent } from './commands';

export type StateFilter = 'all' | 'downloading' | 'seeding' | 'stopped' | 'stalled' | 'errored';

export const STATE_FILTERS = [
  ['all', 'All'],
  ['downloading', 'Downloading'],
  ['seeding', 'Seeding'],
  ['stopped', 'Stopped'],
  ['stalled', 'Stalled'],
  ['errored', 'Errored'],
] as const satisfies readonly (readonly [StateFilter, string])[];

export type SortKey =
  | 'name'
  | 'size'
  | 'progress'
  | 'state'
  | 'dlspeed'
  | 'upspeed'
  | 'eta'
  | 'peers'
  | 'ratio'
  | 'category'
  | 'added';

export type SortDir = 'asc' | 'desc';

export interface TableSort {
  key: SortKey;
  dir: SortDir;
}

// The answer's own order: newest first.
export const DEFAULT_SORT: TableSort = { key: 'added', dir: 'desc' };

const ERRORED = new Set(['error', 'missingFiles']);
const SEEDING = new Set(['uploading', 'stalledUP', 'forcedUP', 'queuedUP', 'checkingUP']);
const STALLED = new Set(['stalledDL']);

// The filters a state belongs to besides "all". A stalled download is also downloading: it wants
// data and has no peer giving it.
export function stateFilters(state: string): StateFilter[] {
  if (ERRORED.has(state)) return ['errored'];
  if (isStopped(state)) return ['stopped'];
  if (SEEDING.has(state)) return ['seeding'];
  if (STALLED.has(state)) return ['downloading', 'stalled'];
  if (state === 'moving' || state === 'checkingResumeData' || state === 'unknown') return [];
  return ['downloading'];
}

export function matchesFilter(t: Torrent, filter: StateFilter): boolean {
  return filter === 'all' || stateFilters(t.state).includes(filter);
}

export function filterCounts(torrents: readonly Torrent[]): Record<StateFilter, number> {
  const counts: Record<StateFilter, number> = { all: 0, downloading: 0, seeding: 0, stopped: 0, stalled: 0, errored: 0 };
  for (const t of torrents) {
    counts.all++;
    for (const f of stateFilters(t.state)) counts[f]++;
  }
  return counts;
}

// Texts sort up the alphabet first; figures largest first.
export function firstDir(key: SortKey): SortDir {
  return key === 'name' || key === 'state' || key === 'category' ? 'asc' : 'desc';
}

// A header click: the same column turns around, another starts in its natural direction.
export function nextSort(current: TableSort, key: SortKey): TableSort {
  if (current.key === key) return { key, dir: current.dir === 'asc' ? 'desc' : 'asc' };
  return { key, dir: firstDir(key) };
}

// qBittorrent writes 8640000 (100 days) for "never"; it sorts as the longest time.
function etaValue(t: Torrent): number {
  return t.eta < 0 || t.eta >= 8_640_000 ? Number.POSITIVE_INFINITY : t.eta;
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

function compareBy(key: SortKey, a: Torrent, b: Torrent): number {
  const num = (x: number, y: number) => (x === y ? 0 : x < y ? -1 : 1);
  switch (key) {
    case 'name':
      return collator.compare(a.name, b.name);
    case 'state':
      return collator.compare(stateLabel(a.state), stateLabel(b.state));
    case 'category':
      return collator.compare(a.category, b.category);
    case 'size':
      return num(a.size, b.size);
    case 'progress':
      return num(a.progress, b.progress);
    case 'dlspeed':
      return num(a.dlspeed, b.dlspeed);
    case 'upspeed':
      return num(a.upspeed, b.upspeed);
    case 'eta':
      return num(etaValue(a), etaValue(b));
    case 'peers':
      return num(a.num_seeds, b.num_seeds) || num(a.num_leechs, b.num_leechs);
    case 'ratio':
      return num(a.ratio, b.ratio);
    case 'added':
      return num(a.added_on, b.added_on);
  }
}

// A new list in the asked order; ties keep the answer's order (newest first) whichever way.
export function sortTorrents(torrents: readonly Torrent[], sort: TableSort): Torrent[] {
  const sign = sort.dir === 'asc' ? 1 : -1;
  return torrents
    .map((t, i) => [t, i] as const)
    .sort(([a, i], [b, j]) => sign * compareBy(sort.key, a, b) || i - j)
    .map(([t]) => t);
}

// Every word of the search must be in the name, in any case and order.
export function matchesText(t: Torrent, text: string): boolean {
  const words = text.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return true;
  const name = t.name.toLowerCase();
  return words.every((w) => name.includes(w));
}

export interface TableView {
  filter: StateFilter;
  text: string;
  sort: TableSort;
}

export function visibleTorrents(torrents: readonly Torrent[], view: TableView): Torrent[] {
  return sortTorrents(
    torrents.filter((t) => matchesFilter(t, view.filter) && matchesText(t, view.text)),
    view.sort,
  );
}
