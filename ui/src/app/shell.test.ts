import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SearchOutcome } from '../features/search/commands';
import { deferred, fakeCore } from '../testing/fakeCore';
import { outcome, release } from '../testing/releases';
import { CoreError } from './bridge';
import { TOAST_MS } from './shell';
import { makeStore } from './store';

describe('frame actions', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('Home clears a search when Search is visible, and only switches from another view', async () => {
    fakeCore({ search: () => outcome([release({ title: 'A' })]) });
    const s = makeStore();
    s.getState().setQuery('abc');
    await s.getState().runSearch();
    s.getState().setView('downloads');
    s.getState().goHome();
    expect(s.getState().view).toBe('search');
    expect(s.getState().query).toBe('abc');
    expect(s.getState().results).not.toBeNull();
    s.getState().goHome();
    expect(s.getState()).toMatchObject({ query: '', results: null, hasSearched: false, searching: false, searchError: null });
  });

  it('Home during a search drops that search answer', async () => {
    const d = deferred<SearchOutcome>();
    fakeCore({ search: () => d.promise });
    const s = makeStore();
    s.getState().setQuery('abc');
    const p = s.getState().runSearch();
    s.getState().goHome();
    d.resolve(outcome([release({ title: 'A' })]));
    await p;
    expect(s.getState().results).toBeNull();
    expect(s.getState().hasSearched).toBe(false);
  });

  it('toasts disappear after 3.8 s, bad ones after 7 s, and at once when dismissed', () => {
    fakeCore({});
    const s = makeStore();
    s.getState().toast('Settings saved', 'ok');
    s.getState().toast('boom', 'bad');
    s.getState().toast('hello');
    expect(s.getState().toasts.map((t) => t.tone)).toEqual(['ok', 'bad', 'info']);
    const ids = s.getState().toasts.map((t) => t.id);
    expect(ids[0]! < ids[1]! && ids[1]! < ids[2]!).toBe(true);
    s.getState().dismissToast(ids[2]!);
    expect(s.getState().toasts.map((t) => t.text)).toEqual(['Settings saved', 'boom']);
    vi.advanceTimersByTime(TOAST_MS.normal - 1);
    expect(s.getState().toasts).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(s.getState().toasts.map((t) => t.text)).toEqual(['boom']);
    vi.advanceTimersByTime(TOAST_MS.bad - TOAST_MS.normal);
    expect(s.getState().toasts).toEqual([]);
    expect(TOAST_MS).toEqual({ normal: 3800, bad: 7000 });
  });

  it('a failed status test clears the status without a toast', async () => {
    let up = true;
    fakeCore({
      test_connections: () => {
        if (!up) throw new Error('down');
        return { prowlarrOk: true, prowlarrDetail: 'Prowlarr 1', qbitOk: true, qbitDetail: 'qBittorrent v4' };
      },
    });
    const s = makeStore();
    await s.getState().refreshStatus();
    expect(s.getState().status?.prowlarrOk).toBe(true);
    up = false;
    await s.getState().refreshStatus();
    expect(s.getState().status).toBeNull();
    expect(s.getState().toasts).toEqual([]);
  });
});

describe('status dots follow the calls', () => {
  const GREEN = { prowlarrOk: true, prowlarrDetail: 'Prowlarr 1.24', qbitOk: true, qbitDetail: 'qBittorrent v4.5' };
  const REFUSED = "network error: Failed to connect to 127.0.0.1 port 19697 after 0 ms: Couldn't connect to server";

  async function started(handlers: Parameters<typeof fakeCore>[0]) {
    fakeCore({
      get_config: () => ({ prowlarrUrl: 'http://127.0.0.1:19697', qbitUrl: 'http://127.0.0.1:8080', prowlarrApiKey: 'k' }),
      test_connections: () => GREEN,
      ...handlers,
    });
    const s = makeStore();
    await s.getState().loadConfig();
    await s.getState().refreshStatus();
    return s;
  }

  it('a failed search turns the Prowlarr dot red at once, and the next answer green again', async () => {
    let down = true;
    const s = await started({
      search: () => {
        if (down) throw new Error(REFUSED);
        return outcome([release({ title: 'A' })]);
      },
    });
    s.getState().setQuery('dune');
    await s.getState().runSearch();
    expect(s.getState().status).toEqual({ ...GREEN, prowlarrOk: false, prowlarrDetail: REFUSED });
    down = false;
    await s.getState().runSearch();
    expect(s.getState().status?.prowlarrOk).toBe(true);
    expect(s.getState().status?.prowlarrDetail).toBe('Prowlarr answered');
  });

  it('a grab that cannot reach qBittorrent turns its dot red; an error about the release does not', async () => {
    let error = "network error: Failed to connect to 127.0.0.1 port 8080 after 0 ms: Couldn't connect to server";
    const s = await started({
      grab: () => {
        throw new Error(error);
      },
    });
    await s.getState().grab(release({ title: 'A' }));
    expect(s.getState().status).toMatchObject({ prowlarrOk: true, qbitOk: false, qbitDetail: error });
    await s.getState().refreshStatus();
    error = 'qBittorrent rejected the torrent (duplicate or invalid)';
    await s.getState().grab(release({ title: 'A' }));
    expect(s.getState().status).toEqual(GREEN);
  });

  it("a grab's error turns the dot of the service the core named red, whatever its wording says", async () => {
    // A time-out names no address, and a relayed refusal is no refusal of Prowlarr's.
    let error = new CoreError({ message: 'network error: Operation timed out after 15001 milliseconds', kind: 'http', service: 'qbit' });
    const s = await started({
      grab: () => {
        throw error;
      },
    });
    await s.getState().grab(release({ title: 'A' }));
    expect(s.getState().status).toEqual({ ...GREEN, qbitOk: false, qbitDetail: error.message });
    await s.getState().refreshStatus();
    error = new CoreError({ message: 'Prowlarr rejected the request (401): ', kind: 'other', service: null });
    await s.getState().grab(release({ title: 'A' }));
    expect(s.getState().status).toEqual(GREEN);
  });

  it('a status poll that started before the failure does not turn the dot green again', async () => {
    const poll = deferred<typeof GREEN>();
    let polls = 0;
    const s = await started({
      test_connections: () => (++polls === 1 ? GREEN : poll.promise),
      search: () => {
        throw new Error('Prowlarr rejected the request (401): ');
      },
    });
    const running = s.getState().refreshStatus();
    s.getState().setQuery('dune');
    await s.getState().runSearch();
    poll.resolve({ ...GREEN, qbitOk: false, qbitDetail: 'down' });
    await running;
    expect(s.getState().status).toEqual({ prowlarrOk: false, prowlarrDetail: 'Prowlarr rejected the request (401): ', qbitOk: false, qbitDetail: 'down' });
  });
});

describe('leaving Settings', () => {
  it('with unsaved edits asks; staying keeps them, discarding drops them and goes', async () => {
    fakeCore({ get_config: () => ({ qbitCategory: 'veltrin' }), agent_models: () => [] });
    const s = makeStore();
    await s.getState().loadConfig();
    s.getState().setView('settings');
    s.getState().openSettings();
    s.getState().setView('downloads');
    expect(s.getState().view).toBe('downloads');
    s.getState().setView('settings');
    s.getState().patchDraft({ qbitCategory: 'tv' });
    s.getState().setView('downloads');
    expect(s.getState()).toMatchObject({ view: 'settings', pendingView: 'downloads' });
    s.getState().resolveLeave('stay');
    expect(s.getState()).toMatchObject({ view: 'settings', pendingView: null, draft: { qbitCategory: 'tv' } });
    s.getState().goHome();
    expect(s.getState().pendingView).toBe('search');
    s.getState().resolveLeave('discard');
    expect(s.getState()).toMatchObject({ view: 'search', pendingView: null, draft: { qbitCategory: 'veltrin' } });
  });

  it('a link to the Connections tab opens it from anywhere', async () => {
    fakeCore({ get_config: () => ({ qbitCategory: 'veltrin' }) });
    const s = makeStore();
    s.getState().setSettingsTab('agent');
    s.getState().openConnections();
    expect(s.getState()).toMatchObject({ view: 'settings', settingsTab: 'connections' });
  });

  it('a successful save clears a stale search error', async () => {
    fakeCore({
      search: () => {
        throw new Error('Prowlarr is not configured yet — open Settings');
      },
      set_config: (a) => a.config,
      test_connections: () => ({ prowlarrOk: true, prowlarrDetail: 'Prowlarr 1', qbitOk: true, qbitDetail: 'q' }),
    });
    const s = makeStore();
    s.getState().setQuery('dune');
    await s.getState().runSearch();
    expect(s.getState().searchError?.message).toBe('Prowlarr is not configured yet — open Settings');
    await s.getState().saveConfig({ prowlarrApiKey: 'k' } as never);
    expect(s.getState()).toMatchObject({ searchError: null, hasSearched: false });
  });
});
