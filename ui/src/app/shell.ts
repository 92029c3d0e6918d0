// The frame's slice: visible view, connection status and toasts.
import type { SearchSlice } from '../features/search/slice';
import { testConnections, type ConnectionStatus } from '../features/settings/commands';
import type { ErrorInfo } from './bridge';
import { blamesService, describeError, SERVICE_NAMES, type ServiceAddresses, type ServiceId } from './serviceError';
import type { ServiceNotes, SliceCreator, StatusCheck, Toaster, Tone } from './slice';

export type ViewId = 'search' | 'agent' | 'shows' | 'downloads' | 'settings';
export type { Tone };

export interface Toast {
  id: number;
  text: string;
  tone: Tone;
}

export const TOAST_MS = { normal: 3800, bad: 7000 } as const;

// What the frame asks of the Settings screen: whether edits would be lost, and dropping them.
export interface SettingsGuard {
  hasUnsavedSettings(): boolean;
  discardDraft(): void;
  setSettingsTab(tab: 'connections' | 'agent'): void;
  // The tab Settings opens on next time (it opens on Connections otherwise).
  openSettingsOn(tab: 'connections' | 'agent'): void;
  serviceAddresses(): ServiceAddresses;
}

export interface ShellSlice extends Toaster, StatusCheck, ServiceNotes {
  view: ViewId;
  // Leaving Settings with unsaved edits waits in `pendingView` for the user's answer.
  setView(view: ViewId): void;
  pendingView: ViewId | null;
  // 'discard': leave and drop the edits; 'stay': keep editing.
  resolveLeave(answer: 'discard' | 'stay'): void;
  goHome(): void;
  // Settings, on the Connections tab.
  openConnections(): void;
  // Settings, on the Agent tab.
  openAgentSettings(): void;
  status: ConnectionStatus | null;
  // What a call just showed about a service, put on its dot at once.
  noteService(service: ServiceId, ok: boolean, detail: string): void;
  // The outcome of a call to a service (null: it may have been either): an answer turns its dot
  // green, an error that says the service is not usable turns that service's dot red.
  noteCall(service: ServiceId | null, error: string | ErrorInfo | null): void;
  // A whole connection test's answer, put on both dots.
  setStatus(status: ConnectionStatus): void;
  welcomeDismissed: boolean;
  dismissWelcome(): void;
  toasts: Toast[];
  dismissToast(id: number): void;
}

const KEYS = {
  prowlarr: { ok: 'prowlarrOk', detail: 'prowlarrDetail' },
  qbit: { ok: 'qbitOk', detail: 'qbitDetail' },
} as const;

export const createShellSlice: SliceCreator<ShellSlice, Pick<SearchSlice, 'resetSearch'> & SettingsGuard> = (
  set,
  get,
) => {
  let toastId = 0;
  // A status poll that started before a call told more about a service does not undo it.
  let statusRound = 0;
  const notedIn: Record<ServiceId, number> = { prowlarr: -1, qbit: -1 };
  const leave = (view: ViewId) => {
    if (get().view === 'settings' && view !== 'settings' && get().hasUnsavedSettings()) {
      set({ pendingView: view });
      return false;
    }
    set({ view });
    return true;
  };
  return {
    view: 'search',
    setView: (view) => void leave(view),
    pendingView: null,
    resolveLeave: (answer) => {
      const target = get().pendingView;
      set({ pendingView: null });
      if (answer === 'stay' || !target) return;
      get().discardDraft();
      set({ view: target });
    },
    goHome: () => {
      if (get().view === 'search') get().resetSearch();
      else leave('search');
    },
    openConnections: () => {
      get().setSettingsTab('connections');
      if (get().view !== 'settings') get().openSettingsOn('connections');
      leave('settings');
    },
    openAgentSettings: () => {
      get().setSettingsTab('agent');
      if (get().view !== 'settings') get().openSettingsOn('agent');
      leave('settings');
    },
    status: null,
    refreshStatus: async () => {
      const round = ++statusRound;
      try {
        const answer = await testConnections();
        set((s) => {
          const status = { ...answer };
          for (const id of ['prowlarr', 'qbit'] as const) {
            if (notedIn[id] < round || !s.status) continue;
            const k = KEYS[id];
            (status as Record<string, unknown>)[k.ok] = s.status[k.ok];
            (status as Record<string, unknown>)[k.detail] = s.status[k.detail];
          }
          return { status };
        });
      } catch {
        set({ status: null });
      }
    },
    noteService: (service, ok, detail) => {
      notedIn[service] = statusRound;
      const k = KEYS[service];
      const cur = get().status;
      // Before a test has answered, both dots wait for it.
      if (!cur) return;
      if (cur[k.ok] === ok && (ok || cur[k.detail] === detail)) return;
      set({ status: { ...cur, [k.ok]: ok, [k.detail]: ok && cur[k.ok] ? cur[k.detail] : detail } });
    },
    noteCall: (service, error) => {
      if (error == null) {
        if (service) get().noteService(service, true, `${SERVICE_NAMES[service]} answered`);
        return;
      }
      const f = describeError(error, service, get().serviceAddresses());
      if (blamesService(f)) get().noteService(f.service, false, f.raw);
    },
    setStatus: (status) => {
      notedIn.prowlarr = notedIn.qbit = ++statusRound;
      set({ status });
    },
    welcomeDismissed: false,
    dismissWelcome: () => set({ welcomeDismissed: true }),
    toasts: [],
    toast: (text, tone = 'info') => {
      const id = ++toastId;
      set((s) => ({ toasts: [...s.toasts, { id, text, tone }] }));
      setTimeout(() => get().dismissToast(id), tone === 'bad' ? TOAST_MS.bad : TOAST_MS.normal);
    },
    dismissToast: (id) => set((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) })),
  };
};
