// The frame's slice: visible view, settings, connection status and toasts.
import type { StateCreator } from 'zustand';
import { errorMessage } from './bridge';
import * as settings from '../features/settings/commands';
import type { AppInfo, Config, ConnectionStatus } from '../features/settings/commands';
import type { UiStore } from './store';

export type ViewId = 'search' | 'downloads' | 'settings';
export type Tone = 'ok' | 'bad' | 'info';

export interface Toast {
  id: number;
  text: string;
  tone: Tone;
}

export const TOAST_MS = { normal: 3800, bad: 7000 } as const;

export interface ShellSlice {
  view: ViewId;
  setView(view: ViewId): void;
  goHome(): void;
  config: Config | null;
  loadConfig(): Promise<void>;
  saveConfig(config: Config): Promise<boolean>;
  status: ConnectionStatus | null;
  refreshStatus(): Promise<void>;
  info: AppInfo | null;
  loadInfo(): Promise<void>;
  toasts: Toast[];
  toast(text: string, tone?: Tone): void;
  dismissToast(id: number): void;
}

export const createShellSlice: StateCreator<UiStore, [], [], ShellSlice> = (set, get) => {
  let toastId = 0;
  return {
    view: 'search',
    setView: (view) => set({ view }),
    goHome: () => {
      if (get().view === 'search') get().resetSearch();
      else set({ view: 'search' });
    },
    config: null,
    loadConfig: async () => {
      try {
        set({ config: await settings.getConfig() });
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
      }
    },
    saveConfig: async (config) => {
      try {
        const saved = await settings.setConfig(config);
        set({ config: saved });
        get().toast('Settings saved', 'ok');
        void get().refreshStatus();
        return true;
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
        return false;
      }
    },
    status: null,
    refreshStatus: async () => {
      try {
        set({ status: await settings.testConnections() });
      } catch {
        set({ status: null });
      }
    },
    info: null,
    loadInfo: async () => {
      try {
        set({ info: await settings.appInfo() });
      } catch {
        set({ info: null });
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
