// The frame's slice: visible view, connection status and toasts.
import type { SearchSlice } from '../features/search/slice';
import { testConnections, type ConnectionStatus } from '../features/settings/commands';
import type { SliceCreator, StatusCheck, Toaster, Tone } from './slice';

export type ViewId = 'search' | 'agent' | 'shows' | 'downloads' | 'settings';
export type { Tone };

export interface Toast {
  id: number;
  text: string;
  tone: Tone;
}

export const TOAST_MS = { normal: 3800, bad: 7000 } as const;

export interface ShellSlice extends Toaster, StatusCheck {
  view: ViewId;
  setView(view: ViewId): void;
  goHome(): void;
  status: ConnectionStatus | null;
  toasts: Toast[];
  dismissToast(id: number): void;
}

export const createShellSlice: SliceCreator<ShellSlice, Pick<SearchSlice, 'resetSearch'>> = (set, get) => {
  let toastId = 0;
  return {
    view: 'search',
    setView: (view) => set({ view }),
    goHome: () => {
      if (get().view === 'search') get().resetSearch();
      else set({ view: 'search' });
    },
    status: null,
    refreshStatus: async () => {
      try {
        set({ status: await testConnections() });
      } catch {
        set({ status: null });
      }
    },
    toasts: [],
    toast: (text, tone = 'info') => {
      const id = ++toastId;
      set((s) => ({ toasts: [...s.toasts, { id, text, tone }] }));
      setTimeout(() => get().dismissToast(id), tone === 'bad' ? TOAST_MS.bad : TOAST_MS.normal);
    },
    dismissToast: (id) => set((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) })),
  };
};
