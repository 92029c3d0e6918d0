import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SearchOutcome } from '../features/search/commands';
import { deferred, fakeCore } from '../testing/fakeCore';
import { outcome, release } from '../testing/releases';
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
