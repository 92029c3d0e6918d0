import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  CoreError,
  currentAccess,
  detectTransport,
  errorInfo,
  NO_BACKEND,
  onAccessChange,
  onEvent,
  subscribeAgentSteps,
  TOKEN_REJECTED,
  type ErrorInfo,
} from './bridge';
import { runCore } from '../testing/core';
import { ALL_COMMANDS } from './commands';

// A stand-in for the page's window: address, session storage and history.
function fakeWindow(href: string, extra: Partial<Window> = {}) {
  const url = new URL(href);
  const storage = new Map<string, string>();
  const win = {
    location: {
      get hash() {
        return url.hash;
      },
      get pathname() {
        return url.pathname;
      },
      get search() {
        return url.search;
      },
    },
    sessionStorage: {
      getItem: (k: string) => storage.get(k) ?? null,
      setItem: (k: string, v: string) => void storage.set(k, v),
      removeItem: (k: string) => void storage.delete(k),
    },
    history: {
      state: null,
      replaceState: (_s: unknown, _t: string, next: string) => {
        const n = new URL(next, url);
        url.hash = n.hash;
        url.pathname = n.pathname;
        url.search = n.search;
      },
    },
    ...extra,
  };
  return { win: win as unknown as Window, url, storage };
}

afterEach(() => vi.unstubAllGlobals());

describe('transport choice', () => {
  it('a page without the token fails every call at once and says where the address is', async () => {
    const { win } = fakeWindow('http://127.0.0.1:5173/');
    const t = detectTransport(win);
    expect(t.mode).toBe('browser');
    expect(currentAccess()).toBe('missing');
    await expect(t.invoke('get_config', {})).rejects.toThrow(NO_BACKEND);
    expect(NO_BACKEND).toContain('open the address that `veltrin serve` printed');
    expect(NO_BACKEND).not.toMatch(/demo|desktop app/i);
  });

  it('serve mode: a 401 (the token was renewed) forgets the kept token and asks for the new address', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response(JSON.stringify({ error: 'missing or wrong access token' }), { status: 401 })));
    vi.stubGlobal('EventSource', class {});
    const { win, storage } = fakeWindow('http://127.0.0.1:4321/#token=0ld');
    const t = detectTransport(win);
    expect(currentAccess()).toBe('ok');
    expect(storage.get('veltrin.token')).toBe('0ld');
    let told = 0;
    const stop = onAccessChange(() => told++);
    await expect(t.invoke('get_config', {})).rejects.toThrow(TOKEN_REJECTED);
    stop();
    expect(told).toBe(1);
    expect(currentAccess()).toBe('rejected');
    expect(storage.has('veltrin.token')).toBe(false);
    // A reload of that tab is a page without a token, which says the same thing.
    const reload = fakeWindow('http://127.0.0.1:4321/');
    expect(detectTransport(reload.win).mode).toBe('browser');
    expect(currentAccess()).toBe('missing');
  });

  it('serve mode keeps the token, hides it from the address and calls the loopback API', async () => {
    const fetchMock = vi.fn(async (_url: string, init: RequestInit) => {
      const body = JSON.parse(String(init.body)) as { query?: string };
      if (body.query === 'bad') return new Response(JSON.stringify({ error: 'all indexers failed — is Prowlarr healthy?' }), { status: 400 });
      if (body.query === 'html') return new Response('<html>oops</html>', { status: 502 });
      return new Response(JSON.stringify({ releases: [], totalBeforeDedupe: 0, indexers: [] }), { status: 200 });
    });
    const sources: string[] = [];
    vi.stubGlobal('fetch', fetchMock);
    vi.stubGlobal(
      'EventSource',
      class {
        constructor(u: string) {
          sources.push(u);
        }
        addEventListener() {}
      },
    );
    const { win, url, storage } = fakeWindow('http://127.0.0.1:4321/?x=1#token=abc123');
    const t = detectTransport(win);
    expect(t.mode).toBe('serve');
    expect(url.hash).toBe('');
    expect(url.search).toBe('?x=1');
    expect(storage.get('veltrin.token')).toBe('abc123');
    expect(sources).toEqual(['/api/events?token=abc123']);

    await expect(t.invoke('search', { query: 'ok', kind: 'all', indexerIds: [] })).resolves.toEqual({
      releases: [],
      totalBeforeDedupe: 0,
      indexers: [],
    });
    const [u, init] = fetchMock.mock.calls[0]!;
    expect(u).toBe('/api/invoke/search');
    expect(init.method).toBe('POST');
    expect(init.headers).toEqual({ Authorization: 'Bearer abc123', 'Content-Type': 'application/json' });
    expect(JSON.parse(String(init.body))).toEqual({ query: 'ok', kind: 'all', indexerIds: [] });

    await expect(t.invoke('search', { query: 'bad' })).rejects.toThrow(/^all indexers failed — is Prowlarr healthy\?$/);
    await expect(t.invoke('search', { query: 'html' })).rejects.toThrow('HTTP 502: <html>oops</html>');

    // A reload without the hash finds the token again in this tab's storage.
    const again = fakeWindow('http://127.0.0.1:4321/');
    again.storage.set('veltrin.token', 'abc123');
    expect(detectTransport(again.win).mode).toBe('serve');
  });

  it('desktop mode posts {id, cmd, args} and settles each call by its id', async () => {
    const posted: { id: number; cmd: string; args: unknown }[] = [];
    const { win } = fakeWindow('veltrin://app/', {
      webkit: { messageHandlers: { veltrin: { postMessage: (m: string) => void posted.push(JSON.parse(m)) } } },
    } as Partial<Window>);
    const t = detectTransport(win);
    expect(t.mode).toBe('desktop');
    const a = t.invoke('get_config', {});
    const b = t.invoke('grab', { title: 'T' });
    expect(posted.map((p) => p.cmd)).toEqual(['get_config', 'grab']);
    expect(posted[0]!.id).not.toBe(posted[1]!.id);
    win.__veltrin!.resolve(posted[1]!.id, false, 'qBittorrent login failed — check the username and password');
    win.__veltrin!.resolve(posted[0]!.id, true, { qbitUrl: 'x' });
    win.__veltrin!.resolve(9999, true, null); // unknown ids are ignored
    await expect(a).resolves.toEqual({ qbitUrl: 'x' });
    await expect(b).rejects.toThrow('qBittorrent login failed — check the username and password');

    const steps: unknown[] = [];
    const off = subscribeAgentSteps((s) => steps.push(s));
    win.__veltrin!.event('agent-step', { runId: 1, kind: 'tool', payload: {} });
    win.__veltrin!.event('other', {});
    off();
    win.__veltrin!.event('agent-step', { runId: 2, kind: 'tool', payload: {} });
    expect(steps).toEqual([{ runId: 1, kind: 'tool', payload: {} }]);
  });
});

// A failed call answered with `value`, and what it was rejected with.
async function desktopFailure(value: unknown): Promise<unknown> {
  const posted: { id: number }[] = [];
  const { win } = fakeWindow('veltrin://app/', {
    webkit: { messageHandlers: { veltrin: { postMessage: (m: string) => void posted.push(JSON.parse(m)) } } },
  } as Partial<Window>);
  const call = detectTransport(win).invoke('grab', {});
  win.__veltrin!.resolve(posted[0]!.id, false, value);
  return call.then(
    () => 'resolved',
    (e: unknown) => e,
  );
}

async function serveFailure(value: unknown): Promise<unknown> {
  vi.stubGlobal('fetch', vi.fn(async () => new Response(JSON.stringify(value), { status: 400 })));
  vi.stubGlobal('EventSource', class {});
  return detectTransport(fakeWindow('http://127.0.0.1:4321/#token=abc123').win)
    .invoke('grab', {})
    .then(
      () => 'resolved',
      (e: unknown) => e,
    );
}

describe('error answers', () => {
  const LOGIN = 'qBittorrent login failed — check the username and password';
  it.each<[string, unknown, ErrorInfo]>([
    ['kind and service', { error: LOGIN, kind: 'qbit-auth', service: 'qbit' }, { message: LOGIN, kind: 'qbit-auth', service: 'qbit' }],
    ['no service', { error: 'bad json: eof', kind: 'json', service: null }, { message: 'bad json: eof', kind: 'json', service: null }],
    // An older core: the text alone.
    ['no kind', { error: LOGIN }, { message: LOGIN, kind: null, service: null }],
    // Names from a newer core read as not named; the text is kept.
    ['unknown names', { error: 'x', kind: 'teapot', service: 'nas' }, { message: 'x', kind: null, service: null }],
  ])('%s: both transports reject with the text, kind and service', async (_what, answer, expected) => {
    for (const failure of [desktopFailure, serveFailure]) {
      const e = await failure(answer);
      expect(e).toBeInstanceOf(CoreError);
      expect(errorInfo(e)).toEqual(expected);
    }
  });

  it("desktop: an older core's bare text is the message", async () => {
    const e = await desktopFailure(LOGIN);
    expect(e).toBeInstanceOf(CoreError);
    expect(errorInfo(e)).toEqual({ message: LOGIN, kind: null, service: null });
  });

});

// Both transports hand the core's events to one dispatch by name: the serve stream as unnamed
// messages {"name", "payload"}, the desktop window through window.__veltrin.event(name, payload).
type Fire = (name: string, payload: unknown) => void;

function serveEvents(): { fire: Fire; raw(data: unknown): void } {
  const sources: { onmessage: ((ev: MessageEvent) => void) | null }[] = [];
  vi.stubGlobal(
    'EventSource',
    class {
      onmessage: ((ev: MessageEvent) => void) | null = null;
      constructor() {
        sources.push(this);
      }
    },
  );
  detectTransport(fakeWindow('http://127.0.0.1:4321/#token=abc123').win);
  const raw = (data: unknown) => sources[0]!.onmessage!({ data } as MessageEvent);
  return { fire: (name, payload) => raw(JSON.stringify({ name, payload })), raw };
}

function desktopEvents(): { fire: Fire } {
  const { win } = fakeWindow('veltrin://app/', {
    webkit: { messageHandlers: { veltrin: { postMessage: () => {} } } },
  } as Partial<Window>);
  detectTransport(win);
  return { fire: (name, payload) => win.__veltrin!.event(name, payload) };
}

describe('events', () => {
  it.each([
    ['serve', serveEvents],
    ['desktop', desktopEvents],
  ] as const)('%s: an event of any name reaches the listeners of that name, and only while they listen', (_mode, open) => {
    const { fire } = open();
    const got: [string, unknown][] = [];
    const offNew = onEvent('library-scan.done ✓', (p) => got.push(['new', p]));
    const offOther = onEvent('something-else', (p) => got.push(['other', p]));
    const offStep = subscribeAgentSteps((p) => got.push(['step', p]));
    const offBroken = onEvent('library-scan.done ✓', () => {
      throw new Error('a broken listener');
    });
    const offSecond = onEvent<{ n: number }>('library-scan.done ✓', (p) => got.push(['second', p.n]));
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});

    fire('library-scan.done ✓', { n: 1, names: ['a\nb'] });
    fire('agent-step', { runId: 7, kind: 'tool', payload: null });
    fire('nobody-listens', [1, 2]);
    offNew();
    offStep();
    fire('library-scan.done ✓', { n: 2 });
    fire('agent-step', { runId: 8, kind: 'tool', payload: null });
    offSecond();
    offBroken();
    offOther();
    fire('library-scan.done ✓', { n: 3 });

    expect(got).toEqual([
      ['new', { n: 1, names: ['a\nb'] }],
      ['second', 1],
      ['step', { runId: 7, kind: 'tool', payload: null }],
      ['second', 2],
    ]);
    expect(errors).toHaveBeenCalledTimes(2); // the broken listener, twice
    errors.mockRestore();
  });

  it.each([
    ['not JSON', 'event: x'],
    ['no name', JSON.stringify({ payload: {} })],
    ['a name that is not text', JSON.stringify({ name: 5, payload: {} })],
    ['an array', JSON.stringify(['x', {}])],
    ['null', 'null'],
  ])('serve: a frame with %s is dropped and logged', (_what, data) => {
    const { raw } = serveEvents();
    const got: unknown[] = [];
    const off = onEvent('x', (p) => got.push(p));
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => raw(data)).not.toThrow();
    raw(JSON.stringify({ name: 'x' }));
    off();
    expect(got).toEqual([null]);
    expect(errors).toHaveBeenCalledTimes(1);
    errors.mockRestore();
  });
});

// The bridge's command and argument names must be the core's. The core prints its live
// table with `veltrin commands`.
describe('command table', () => {
  it("matches the core's table", () => {
    const table = JSON.parse(runCore(['commands'])) as {
      name: string;
      args: { name: string; optional: boolean }[];
    }[];
    const core = new Map(table.map((c) => [c.name, c.args.map((a) => a.name).sort()]));
    const problems: string[] = [];
    const seen = new Set<string>();
    for (const cmd of ALL_COMMANDS) {
      if (seen.has(cmd.name)) problems.push(`${cmd.name}: listed twice`);
      seen.add(cmd.name);
      const args = core.get(cmd.name);
      if (!args) {
        if (!cmd.optional) problems.push(`${cmd.name}: not in the core's table`);
        continue;
      }
      const mine = [...cmd.args].sort();
      if (JSON.stringify(mine) !== JSON.stringify(args))
        problems.push(`${cmd.name}: bridge sends [${mine.join(', ')}], core takes [${args.join(', ')}]`);
    }
    expect(problems).toEqual([]);
  });
});
