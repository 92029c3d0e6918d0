// The one UI store, composed from the frame's slice and each feature's slice.
import { useStore } from 'zustand';
import { createStore } from 'zustand/vanilla';
import { createAgentSlice, type AgentSlice } from '../features/agent/slice';
import { createDownloadsSlice, type DownloadsSlice } from '../features/downloads/slice';
import { createIndexersSlice, type IndexersSlice } from '../features/indexers/slice';
import { createSearchSlice, type SearchSlice } from '../features/search/slice';
import { createSettingsSlice, type SettingsSlice } from '../features/settings/slice';
import { createShowsSlice, type ShowsSlice } from '../features/shows/slice';
import { createShellSlice, type ShellSlice } from './shell';

export type UiStore = ShellSlice &
  SearchSlice &
  DownloadsSlice &
  IndexersSlice &
  SettingsSlice &
  AgentSlice &
  ShowsSlice;

export function makeStore() {
  return createStore<UiStore>()((set, get) => ({
    ...createShellSlice(set, get),
    ...createSearchSlice(set, get),
    ...createDownloadsSlice(set, get),
    ...createIndexersSlice(set, get),
    ...createSettingsSlice(set, get),
    ...createAgentSlice(set, get),
    ...createShowsSlice(set, get),
  }));
}

export const store = makeStore();

export function useUi<T>(selector: (s: UiStore) => T): T {
  return useStore(store, selector);
}
