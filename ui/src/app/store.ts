// The one UI store, built from slices.
import { useStore } from 'zustand';
import { createStore } from 'zustand/vanilla';
import { createSearchSlice, type SearchSlice } from '../features/search/slice';
import { createShellSlice, type ShellSlice } from './shell';

export type UiStore = ShellSlice & SearchSlice;

export function makeStore() {
  return createStore<UiStore>()((...a) => ({
    ...createShellSlice(...a),
    ...createSearchSlice(...a),
  }));
}

export const store = makeStore();

export function useUi<T>(selector: (s: UiStore) => T): T {
  return useStore(store, selector);
}
