// The one module that knows how the page talks to the core.
//
// Desktop window: a WebKit script message handler carries {id, cmd, args}; the core answers
// through window.__veltrin.resolve(id, ok, value) and pushes events through
// window.__veltrin.event(name, payload).
// `veltrin serve`: POST /api/invoke/<command> with the access token; events over SSE, each an
// unnamed message whose data is {"name": <event name>, "payload": <payload>}.
// A page without the token has neither, and every call fails at once.
// A failed command answers {"error": <text>, "kind": <kind>, "service": <service or null>} on both
// (over HTTP with a status outside 2xx); the call is rejected with a CoreError that keeps all three.

export const OPEN_PRINTED_ADDRESS = 'open the address that `veltrin serve` printed';
export const NO_BACKEND = `This address has no access token — ${OPEN_PRINTED_ADDRESS}`;
export const TOKEN_REJECTED = `Veltrin's server no longer takes this tab's access token (it was given a new one) — ${OPEN_PRINTED_ADDRESS}`;

// Whether the page can reach the core: 'ok', 'missing' (an address without the token) or
// 'rejected' (the server answered 401: its token was renewed since this tab got it).
export type Access = 'ok' | 'missing' | 'rejected';
let access: Access = 'ok';
const accessListeners = new Set<() => void>();

function setAccess(next: Access): void {
  if (access === next) return;
  access = next;
  for (const l of accessListeners) l();
}

export function currentAccess(): Access {
  current();
  return access;
}

export function onAccessChange(listener: () => void): () => void {
  accessListeners.add(listener);
  return () => void accessListeners.delete(listener);
}

declare const RESULT: unique symbol;
declare const ARGS: unique symbol;

// One command of the core: its name, the names of its arguments (as the core's table names
// them) and, in the type only, its argument record A and its answer R. `optional` marks a
// command that a core of this version may not offer yet; the screens that use it fall back
// when it fails.
export interface Command<A extends object, R> {
  readonly name: string;
  readonly args: readonly string[];
  readonly optional: boolean;
  readonly [ARGS]?: (args: A) => void;
  readonly [RESULT]?: R;
}

export type NoArgs = Record<never, never>;

// `argNames` lists every key of A and nothing else, which the compiler checks.
export function command<A extends object, R>(
  name: string,
  argNames: { readonly [K in keyof A]-?: true },
  opts: { optional?: boolean } = {},
): Command<A, R> {
  return { name, args: Object.keys(argNames), optional: opts.optional ?? false };
}

export type Mode = 'desktop' | 'serve' | 'browser';

export interface Transport {
  mode: Mode;
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
}

// The core's events, whatever their name, reach the listeners of that name; both transports
// hand every event to dispatch().
type EventHandler = (payload: unknown) => void;
const listeners = new Map<string, Set<EventHandler>>();

function dispatch(name: string, payload: unknown): void {
  for (const h of listeners.get(name) ?? []) {
    try {
      h(payload);
    } catch (e) {
      console.error(`[veltrin] a listener of event ${JSON.stringify(name)} failed:`, e);
    }
  }
}

// Hands an event to the page's listeners as the transports do; the fake core of the unit
// tests speaks through it.
export function deliverEvent(name: string, payload: unknown): void {
  dispatch(name, payload);
}

// Listens to the core's events of one name; the answer stops listening. The payload is the
// core's JSON as sent: T only names what the caller expects.
export function onEvent<T = unknown>(name: string, handler: (payload: T) => void): () => void {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  const h = handler as EventHandler;
  set.add(h);
  return () => {
    set.delete(h);
    if (set.size === 0 && listeners.get(name) === set) listeners.delete(name);
  };
}

// One frame of the serve event stream, or null when it is not {"name": string, "payload"}.
function readFrame(data: unknown): { name: string; payload: unknown } | null {
  if (typeof data !== 'string') return null;
  let frame: unknown;
  try {
    frame = JSON.parse(data);
  } catch {
    return null;
  }
  if (frame == null || typeof frame !== 'object' || Array.isArray(frame)) return null;
  const { name, payload } = frame as { name?: unknown; payload?: unknown };
  if (typeof name !== 'string') return null;
  return { name, payload: payload ?? null };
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
    veltrinEvents?: { on(name: string, handler: (payload: unknown) => void): () => void };
  }
}

// The kinds of error the core tells apart, and the outside services an error may concern.
export const CORE_ERROR_KINDS = [
  'http',
  'io',
  'json',
  'not-configured',
  'prowlarr',
  'qbit',
  'qbit-auth',
  'no-download-source',
  'other',
] as const;
export type CoreErrorKind = (typeof CORE_ERROR_KINDS)[number];
export const CORE_SERVICES = ['prowlarr', 'qbit', 'tvmaze', 'llm'] as const;
export type CoreService = (typeof CORE_SERVICES)[number];

// What the page knows of a failed call: the core's text as it wrote it and, when the core named
// them, the kind of error and the service it concerns. A core that names no kind (an older one)
// or a failure before the core (its server unreachable) leaves kind null; service is null when
// none was named.
export interface ErrorInfo {
  readonly message: string;
  readonly kind: CoreErrorKind | null;
  readonly service: CoreService | null;
}

// A command's failure as the core answered it.
export class CoreError extends Error implements ErrorInfo {
  readonly kind: CoreErrorKind | null;
  readonly service: CoreService | null;
  constructor(info: ErrorInfo) {
    super(info.message);
    this.name = 'CoreError';
    this.kind = info.kind;
    this.service = info.service;
  }
}

function oneOf<T extends string>(list: readonly T[], value: unknown): T | null {
  return typeof value === 'string' && (list as readonly string[]).includes(value) ? (value as T) : null;
}

// An error answer {"error", "kind", "service"}, or null when the value has no text under "error".
// A kind or service this page does not know reads as not named.
export function readErrorAnswer(value: unknown): ErrorInfo | null {
  if (value == null || typeof value !== 'object' || Array.isArray(value)) return null;
  const { error, kind, service } = value as { error?: unknown; kind?: unknown; service?: unknown };
  if (typeof error !== 'string') return null;
  return { message: error, kind: oneOf(CORE_ERROR_KINDS, kind), service: oneOf(CORE_SERVICES, service) };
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
      else p.reject(new CoreError(readErrorAnswer(value) ?? { message: errorText(value), kind: null, service: null }));
    },
    event(name, payload) {
      if (typeof name === 'string') dispatch(name, payload);
      else console.error('[veltrin] event without a name:', name);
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

function forgetToken(win: Window | undefined): void {
  try {
    win?.sessionStorage.removeItem(TOKEN_KEY);
  } catch {
    /* nothing kept */
  }
}

function serveTransport(token: string, win?: Window): Transport {
  try {
    const source = new EventSource(`/api/events?token=${encodeURIComponent(token)}`);
    source.onmessage = (ev: MessageEvent<unknown>) => {
      const frame = readFrame(ev.data);
      if (frame) dispatch(frame.name, frame.payload);
      else console.error('[veltrin] unreadable event:', ev.data);
    };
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
      if (res.status === 401) {
        // The server's token was renewed: a reload must not bring the old one back.
        forgetToken(win);
        setAccess('rejected');
        throw new Error(TOKEN_REJECTED);
      }
      const text = await res.text();
      let body: unknown = null;
      try {
        body = text ? JSON.parse(text) : null;
      } catch {
        body = undefined;
      }
      if (!res.ok) {
        const answer = readErrorAnswer(body);
        if (answer) throw new CoreError(answer);
        throw new Error(`HTTP ${res.status}${text ? `: ${text.slice(0, 200)}` : ''}`);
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
  if (token) {
    setAccess('ok');
    return serveTransport(token, win);
  }
  setAccess('missing');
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

export function invoke<A extends object, R>(cmd: Command<A, R>, args: A): Promise<R> {
  return current().invoke(cmd.name, args as Record<string, unknown>) as Promise<R>;
}

export function errorMessage(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : String(e);
}

// A caught failure as the page keeps it: the core's kind and service when it named them.
export function errorInfo(e: unknown): ErrorInfo {
  if (e instanceof CoreError) return { message: e.message, kind: e.kind, service: e.service };
  return { message: errorMessage(e), kind: null, service: null };
}

export interface AgentStep {
  runId: unknown;
  kind: string;
  payload: unknown;
}

export function subscribeAgentSteps(handler: (step: AgentStep) => void): () => void {
  return onEvent<AgentStep>('agent-step', handler);
}

// Page scripts (the browser tests, a console) can listen to the core's events too.
export function exposeEvents(win: Window): void {
  win.veltrinEvents = { on: onEvent };
}

// An address with a token typed or pasted into a tab that is already open changes only the
// hash, which reloads nothing: reload, so that the page starts again with that token.
export function reloadOnNewToken(win: Window): void {
  win.addEventListener('hashchange', () => {
    if (/(?:^#|&)token=/.test(win.location.hash)) win.location.reload();
  });
}
