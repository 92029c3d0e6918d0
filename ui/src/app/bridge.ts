// The one module that knows how the page talks to the core.
//
// Desktop window: a WebKit script message handler carries {id, cmd, args}; the core answers
// through window.__veltrin.resolve(id, ok, value) and pushes events through
// window.__veltrin.event(name, payload).
// `veltrin serve`: POST /api/invoke/<command> with the access token, events over SSE.
// A plain browser has neither, and every call fails at once.

import type {
  AgentStep,
  AppInfo,
  ActivityEntry,
  Config,
  ConnectionStatus,
  DownloadsAnswer,
  GrabResult,
  IndexerDef,
  ProwlarrIndexer,
  RankedRelease,
  SearchOutcome,
} from '../types';

export const NO_BACKEND = "Veltrin's backend isn't available in a plain browser — use the desktop app";

// Argument names of every command the page sends, as the core's table names them.
// `optional` marks commands that a core of this version may not offer yet; the
// screens that use them fall back when they fail.
export interface CommandSpec {
  args: readonly string[];
  optional?: boolean;
}

export const COMMANDS = {
  get_config: { args: [] },
  set_config: { args: ['config'] },
  test_connections: { args: [] },
  get_activity: { args: [] },
  get_autostart: { args: [] },
  set_autostart: { args: ['enabled'] },
  app_info: { args: [] },
  open_external: { args: ['url'] },
  open_folder: { args: ['path', 'reveal'] },
  list_indexers: { args: [] },
  search: { args: ['query', 'kind', 'indexerIds'] },
  indexer_defs: { args: [] },
  add_indexer: { args: ['name'] },
  toggle_indexer: { args: ['id', 'enable'] },
  remove_indexer: { args: ['id'] },
  grab: { args: ['title', 'kind', 'magnetUrl', 'downloadUrl'] },
  downloads: { args: ['all'] },
  torrent_action: { args: ['action', 'hash'] },
  agent_models: { args: [], optional: true },
} as const satisfies Record<string, CommandSpec>;

export type CommandName = keyof typeof COMMANDS;
type ArgsOf<K extends CommandName> = { [A in (typeof COMMANDS)[K]['args'][number]]?: unknown };

export type Mode = 'desktop' | 'serve' | 'browser';

export interface Transport {
  mode: Mode;
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
}

type EventHandler = (payload: unknown) => void;
const listeners = new Map<string, Set<EventHandler>>();

function emit(name: string, payload: unknown): void {
  for (const h of listeners.get(name) ?? []) {
    try {
      h(payload);
    } catch (e) {
      console.error('[veltrin] event handler failed:', e);
    }
  }
}

function on(name: string, handler: EventHandler): () => void {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(handler);
  return () => set.delete(handler);
}

interface WebkitHandler {
  postMessage(message: string): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { veltrin?: WebkitHandler } };
    __veltrin?: {
      resolve(id: number, ok: boolean, value: unknown): void;
      event(name: string, payload: unknown): void;
    };
  }
}

function errorText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}

function desktopTransport(win: Window, handler: WebkitHandler): Transport {
  let next = 1;
  const pending = new Map<number, { resolve(v: unknown): void; reject(e: Error): void }>();
  win.__veltrin = {
    resolve(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value);
      else p.reject(new Error(errorText(value)));
    },
    event(name, payload) {
      emit(name, payload);
    },
  };
  return {
    mode: 'desktop',
    invoke(cmd, args) {
      const id = next++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        try {
          handler.postMessage(JSON.stringify({ id, cmd, args }));
        } catch (e) {
          pending.delete(id);
          reject(new Error(errorText(e)));
        }
      });
    },
  };
}

const TOKEN_KEY = 'veltrin.token';

// Takes the token from "#token=<hex>" (then hides it from the address bar) or from
// this tab's session storage, where it is kept across reloads.
export function takeToken(win: Window): string | null {
  const m = /(?:^#|&)token=([0-9A-Za-z]+)/.exec(win.location.hash);
  let stored: string | null = null;
  try {
    if (m?.[1]) win.sessionStorage.setItem(TOKEN_KEY, m[1]);
    stored = win.sessionStorage.getItem(TOKEN_KEY);
  } catch {
    stored = null;
  }
  const token = m?.[1] ?? stored;
  if (m) {
    const url = win.location.pathname + win.location.search;
    try {
      win.history.replaceState(win.history.state, '', url);
    } catch {
      /* the address stays as it is */
    }
  }
  return token;
}

function serveTransport(token: string): Transport {
  try {
    const source = new EventSource(`/api/events?token=${encodeURIComponent(token)}`);
    source.addEventListener('agent-step', (ev) => {
      try {
        emit('agent-step', JSON.parse((ev as MessageEvent<string>).data));
      } catch (e) {
        console.error('[veltrin] bad agent-step event:', e);
      }
    });
  } catch (e) {
    console.error('[veltrin] event stream unavailable:', e);
  }
  return {
    mode: 'serve',
    async invoke(cmd, args) {
      let res: Response;
      try {
        res = await fetch(`/api/invoke/${cmd}`, {
          method: 'POST',
          headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
          body: JSON.stringify(args),
        });
      } catch (e) {
        throw new Error(`Veltrin's server can't be reached: ${errorText(e)}`);
      }
      const text = await res.text();
      let body: unknown = null;
      try {
        body = text ? JSON.parse(text) : null;
      } catch {
        body = undefined;
      }
      if (!res.ok) {
        const msg =
          body && typeof body === 'object' && typeof (body as { error?: unknown }).error === 'string'
            ? (body as { error: string }).error
            : `HTTP ${res.status}${text ? `: ${text.slice(0, 200)}` : ''}`;
        throw new Error(msg);
      }
      if (body === undefined) throw new Error(`unreadable answer to ${cmd}`);
      return body;
    },
  };
}

const browserTransport: Transport = {
  mode: 'browser',
  invoke() {
    return Promise.reject(new Error(NO_BACKEND));
  },
};

export function detectTransport(win: Window): Transport {
  const handler = win.webkit?.messageHandlers?.veltrin;
  if (handler) return desktopTransport(win, handler);
  const token = takeToken(win);
  if (token) return serveTransport(token);
  return browserTransport;
}

let transport: Transport | null = null;

function current(): Transport {
  if (!transport) transport = typeof window === 'undefined' ? browserTransport : detectTransport(window);
  return transport;
}

// Replaces the transport (start-up and tests).
export function useTransport(t: Transport): void {
  transport = t;
}

export function mode(): Mode {
  return current().mode;
}

function call<K extends CommandName, R>(cmd: K, args: ArgsOf<K> = {} as ArgsOf<K>): Promise<R> {
  return current().invoke(cmd, args as Record<string, unknown>) as Promise<R>;
}

// ---- one function per command ----

export const getConfig = () => call<'get_config', Config>('get_config');
export const setConfig = (config: Config) => call<'set_config', Config>('set_config', { config });
export const testConnections = () => call<'test_connections', ConnectionStatus>('test_connections');
export const getActivity = () => call<'get_activity', ActivityEntry[]>('get_activity');
export const getAutostart = () => call<'get_autostart', boolean>('get_autostart');
export const setAutostart = (enabled: boolean) => call<'set_autostart', null>('set_autostart', { enabled });
export const appInfo = () => call<'app_info', AppInfo>('app_info');
export const listIndexers = () => call<'list_indexers', ProwlarrIndexer[]>('list_indexers');
export const search = (query: string, kind: string, indexerIds: number[] = []) =>
  call<'search', SearchOutcome>('search', { query, kind, indexerIds });
export const indexerDefs = () => call<'indexer_defs', IndexerDef[]>('indexer_defs');
export const addIndexer = (name: string) => call<'add_indexer', string>('add_indexer', { name });
export const toggleIndexer = (id: number, enable: boolean) =>
  call<'toggle_indexer', unknown>('toggle_indexer', { id, enable });
export const removeIndexer = (id: number) => call<'remove_indexer', unknown>('remove_indexer', { id });
export const grab = (release: Pick<RankedRelease, 'title' | 'kind' | 'magnetUrl' | 'downloadUrl'>) =>
  call<'grab', GrabResult>('grab', {
    title: release.title,
    kind: release.kind,
    magnetUrl: release.magnetUrl ?? null,
    downloadUrl: release.downloadUrl ?? null,
  });
export const downloads = (all = false) => call<'downloads', DownloadsAnswer>('downloads', { all });
export const torrentAction = (action: string, hash: string) =>
  call<'torrent_action', null>('torrent_action', { action, hash });
export const agentModels = () => call<'agent_models', string[]>('agent_models');
export const openExternalCommand = (url: string) => call<'open_external', null>('open_external', { url });
export const openFolderCommand = (path: string, reveal: boolean) =>
  call<'open_folder', null>('open_folder', { path, reveal });

export function subscribeAgentSteps(handler: (step: AgentStep) => void): () => void {
  return on('agent-step', handler as EventHandler);
}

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
    await openExternalCommand(url);
    return;
  }
  window.open(url, '_blank', 'noopener');
}

// Opens a folder with the file manager. A page served to a browser cannot, so the
// answer is the path to show instead.
export async function openFolder(path: string, reveal: boolean): Promise<'opened' | 'show-path'> {
  if (mode() !== 'desktop') return 'show-path';
  await openFolderCommand(path, reveal);
  return 'opened';
}
