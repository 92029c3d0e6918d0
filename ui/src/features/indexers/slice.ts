// The indexers panel's slice: the indexers configured in Prowlarr, the catalogue of definitions
// that can be added, and the add in progress.
import { errorMessage } from '../../app/bridge';
import type { SliceCreator, StatusCheck, Toaster } from '../../app/slice';
import * as commands from './commands';
import type { IndexerDef, ProwlarrIndexer } from './commands';

export interface IndexersSlice {
  indexers: ProwlarrIndexer[] | null;
  addingIndexer: string | null;
  catalogOpen: boolean;
  catalog: IndexerDef[] | null;
  catalogFilter: string;
  // A fresh panel: the list loads again, the catalogue is closed.
  openIndexers(): void;
  loadIndexers(): Promise<void>;
  addIndexer(name: string): Promise<void>;
  toggleIndexer(ix: ProwlarrIndexer): Promise<void>;
  removeIndexer(ix: ProwlarrIndexer): Promise<void>;
  // Removing asks first: the indexer waiting for the user's word.
  removalAsked: ProwlarrIndexer | null;
  askRemoveIndexer(ix: ProwlarrIndexer): void;
  confirmRemoveIndexer(): Promise<void>;
  cancelRemoveIndexer(): void;
  toggleCatalog(): Promise<void>;
  setCatalogFilter(filter: string): void;
}

// The definitions not configured yet that match the filter, by name or description.
export function offeredDefs(
  catalog: readonly IndexerDef[],
  configured: ReadonlySet<string>,
  filter: string,
): { available: IndexerDef[]; matching: IndexerDef[] } {
  const available = catalog.filter((d) => !configured.has(d.name));
  const f = filter.toLowerCase();
  const matching = available.filter((d) => d.name.toLowerCase().includes(f) || d.description.toLowerCase().includes(f));
  return { available, matching };
}

// The catalogue's button: its count once the catalogue is loaded, no placeholder before.
export function catalogButtonText(available: number | null): string {
  return available == null ? 'Browse the full catalog' : `Browse the full catalog (${available} available)`;
}

export function addFailureText(name: string, error: string): string {
  return error.includes('CloudFlare') ? `${name} is Cloudflare-protected — needs FlareSolverr (not set up yet)` : error;
}

const panelDefaults = {
  indexers: null,
  addingIndexer: null,
  catalogOpen: false,
  catalog: null,
  catalogFilter: '',
} as const;

export const createIndexersSlice: SliceCreator<IndexersSlice, Toaster & StatusCheck> = (set, get) => ({
  ...panelDefaults,
  openIndexers: () => {
    set({ ...panelDefaults });
    void get().loadIndexers();
  },
  loadIndexers: async () => {
    try {
      set({ indexers: await commands.listIndexers() });
    } catch (e) {
      set({ indexers: [] });
      get().toast(errorMessage(e), 'bad');
    }
  },
  addIndexer: async (name) => {
    set({ addingIndexer: name });
    try {
      const added = await commands.addIndexer(name);
      get().toast(`Added ${added}`, 'ok');
      void get().loadIndexers();
      void get().refreshStatus();
    } catch (e) {
      get().toast(addFailureText(name, errorMessage(e)), 'bad');
    } finally {
      set({ addingIndexer: null });
    }
  },
  toggleIndexer: async (ix) => {
    try {
      await commands.toggleIndexer(ix.id, !ix.enable);
      set((s) => ({ indexers: (s.indexers ?? []).map((x) => (x.id === ix.id ? { ...x, enable: !ix.enable } : x)) }));
    } catch (e) {
      get().toast(errorMessage(e), 'bad');
    }
  },
  removalAsked: null,
  askRemoveIndexer: (ix) => set({ removalAsked: ix }),
  confirmRemoveIndexer: async () => {
    const ix = get().removalAsked;
    set({ removalAsked: null });
    if (ix) await get().removeIndexer(ix);
  },
  cancelRemoveIndexer: () => set({ removalAsked: null }),
  removeIndexer: async (ix) => {
    try {
      await commands.removeIndexer(ix.id);
      get().toast(`Removed ${ix.name}`, 'info');
      void get().loadIndexers();
    } catch (e) {
      get().toast(errorMessage(e), 'bad');
    }
  },
  toggleCatalog: async () => {
    const open = !get().catalogOpen;
    set({ catalogOpen: open });
    if (!open || get().catalog != null) return;
    try {
      set({ catalog: await commands.indexerDefs() });
    } catch (e) {
      set({ catalog: [] });
      get().toast(errorMessage(e), 'bad');
    }
  },
  setCatalogFilter: (catalogFilter) => set({ catalogFilter }),
});
