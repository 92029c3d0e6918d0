import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeStore } from '../../app/store';
import { deferred, fakeCore } from '../../testing/fakeCore';
import type { IndexerDef, ProwlarrIndexer } from './commands';
import { addFailureText, catalogButtonText, offeredDefs } from './slice';

const ix = (id: number, name: string, enable = true): ProwlarrIndexer => ({ id, name, enable, protocol: 'torrent', privacy: 'public' });
const def = (name: string, description = ''): IndexerDef => ({ name, description, privacy: 'public', language: 'en-US' });
const toasts = (s: ReturnType<typeof makeStore>) => s.getState().toasts.map((t) => [t.tone, t.text]);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('configured indexers', () => {
  it('a fresh panel closes the catalogue and loads the list again; a failed load shows an empty list and the error', async () => {
    let fail = false;
    fakeCore({
      list_indexers: () => {
        if (fail) throw new Error('Prowlarr is not configured yet — open Settings');
        return [ix(1, 'Uindex')];
      },
      indexer_defs: () => [def('1337x')],
    });
    const s = makeStore();
    s.getState().openIndexers();
    expect(s.getState().indexers).toBeNull();
    await vi.waitFor(() => expect(s.getState().indexers).toEqual([ix(1, 'Uindex')]));
    await s.getState().toggleCatalog();
    s.getState().setCatalogFilter('13');
    fail = true;
    s.getState().openIndexers();
    expect(s.getState()).toMatchObject({ indexers: null, catalogOpen: false, catalog: null, catalogFilter: '' });
    await vi.waitFor(() => expect(s.getState().indexers).toEqual([]));
    expect(toasts(s)).toEqual([['bad', 'Prowlarr is not configured yet — open Settings']]);
  });

  it('toggling changes only that indexer; a refusal leaves the list as it was', async () => {
    let refuse = false;
    const calls = fakeCore({
      list_indexers: () => [ix(1, 'Uindex'), ix(2, 'TorrentsCSV')],
      toggle_indexer: () => {
        if (refuse) throw new Error('Prowlarr answered 500');
        return null;
      },
    });
    const s = makeStore();
    await s.getState().loadIndexers();
    await s.getState().toggleIndexer(ix(2, 'TorrentsCSV'));
    expect(calls.at(-1)).toEqual({ cmd: 'toggle_indexer', args: { id: 2, enable: false } });
    expect(s.getState().indexers?.map((i) => i.enable)).toEqual([true, false]);
    refuse = true;
    await s.getState().toggleIndexer(ix(1, 'Uindex'));
    expect(s.getState().indexers?.map((i) => i.enable)).toEqual([true, false]);
    expect(toasts(s)).toEqual([['bad', 'Prowlarr answered 500']]);
  });

  it('adding marks the indexer busy, then reloads the list and the status', async () => {
    const added = deferred<string>();
    const calls = fakeCore({
      add_indexer: () => added.promise,
      list_indexers: () => [ix(1, 'knaben.org')],
      test_connections: () => ({ prowlarrOk: true, prowlarrDetail: 'Prowlarr 1', qbitOk: true, qbitDetail: 'v5' }),
    });
    const s = makeStore();
    const adding = s.getState().addIndexer('knaben.org');
    expect(s.getState().addingIndexer).toBe('knaben.org');
    added.resolve('knaben.org');
    await adding;
    expect(s.getState().addingIndexer).toBeNull();
    await vi.waitFor(() => expect(s.getState().indexers).toEqual([ix(1, 'knaben.org')]));
    expect(calls.map((c) => c.cmd).sort()).toEqual(['add_indexer', 'list_indexers', 'test_connections']);
    expect(toasts(s)).toEqual([['ok', 'Added knaben.org']]);
  });

  it.each([
    ['1337x', 'Prowlarr refused: Unable to access 1337x, blocked by CloudFlare Protection.', '1337x is Cloudflare-protected — needs FlareSolverr (not set up yet)'],
    ['Uindex', 'Prowlarr answered 400: definition not found', 'Prowlarr answered 400: definition not found'],
  ])('a failed add of %s reads: %s', async (name, error, shown) => {
    expect(addFailureText(name, error)).toBe(shown);
    fakeCore({
      add_indexer: () => {
        throw new Error(error);
      },
    });
    const s = makeStore();
    await s.getState().addIndexer(name);
    expect(s.getState().addingIndexer).toBeNull();
    expect(toasts(s)).toEqual([['bad', shown]]);
  });

  it('removing reloads the list', async () => {
    let list = [ix(1, 'Uindex'), ix(2, 'knaben.org')];
    const calls = fakeCore({
      list_indexers: () => list,
      remove_indexer: (a) => {
        list = list.filter((i) => i.id !== a.id);
        return null;
      },
    });
    const s = makeStore();
    await s.getState().removeIndexer(ix(2, 'knaben.org'));
    await vi.waitFor(() => expect(s.getState().indexers).toEqual([ix(1, 'Uindex')]));
    expect(calls[0]).toEqual({ cmd: 'remove_indexer', args: { id: 2 } });
    expect(toasts(s)).toEqual([['info', 'Removed knaben.org']]);
  });

  it('asks before removing: cancel sends nothing, confirm removes that indexer', async () => {
    const calls = fakeCore({ list_indexers: () => [], remove_indexer: () => null });
    const s = makeStore();
    s.getState().askRemoveIndexer(ix(2, 'knaben.org'));
    expect(s.getState().removalAsked?.name).toBe('knaben.org');
    s.getState().cancelRemoveIndexer();
    await s.getState().confirmRemoveIndexer();
    expect(calls.filter((c) => c.cmd === 'remove_indexer')).toEqual([]);
    s.getState().askRemoveIndexer(ix(2, 'knaben.org'));
    await s.getState().confirmRemoveIndexer();
    expect(s.getState().removalAsked).toBeNull();
    expect(calls.filter((c) => c.cmd === 'remove_indexer')).toEqual([{ cmd: 'remove_indexer', args: { id: 2 } }]);
  });
});

describe('catalogue', () => {
  it('loads the definitions once, on first opening; a failure shows none and the error', async () => {
    let fail = false;
    const calls = fakeCore({
      indexer_defs: () => {
        if (fail) throw new Error('timed out');
        return [def('1337x')];
      },
    });
    const s = makeStore();
    await s.getState().toggleCatalog();
    await s.getState().toggleCatalog();
    await s.getState().toggleCatalog();
    expect(s.getState()).toMatchObject({ catalogOpen: true, catalog: [def('1337x')] });
    expect(calls).toHaveLength(1);

    const t = makeStore();
    fail = true;
    await t.getState().toggleCatalog();
    expect(t.getState().catalog).toEqual([]);
    expect(toasts(t)).toEqual([['bad', 'timed out']]);
  });

  it('offers the definitions not configured yet that match by name or description, in any case', () => {
    const catalog = [def('1337x', 'VERIFIED torrents'), def('LimeTorrents', 'verified uploads'), def('TorrentsCSV', 'csv'), def('Nyaa', 'anime')];
    const configured = new Set(['TorrentsCSV']);
    const names = (filter: string) => offeredDefs(catalog, configured, filter).matching.map((d) => d.name);
    expect(offeredDefs(catalog, configured, '').available.map((d) => d.name)).toEqual(['1337x', 'LimeTorrents', 'Nyaa']);
    expect(names('verified')).toEqual(['1337x', 'LimeTorrents']);
    expect(names('NYAA')).toEqual(['Nyaa']);
    expect(names('csv')).toEqual([]);
    expect(names('zzz')).toEqual([]);
  });

  it('names the catalogue with its count once loaded, and with no count before', () => {
    expect(catalogButtonText(null)).toBe('Browse the full catalog');
    expect(catalogButtonText(0)).toBe('Browse the full catalog (0 available)');
    expect(catalogButtonText(412)).toBe('Browse the full catalog (412 available)');
  });
});
