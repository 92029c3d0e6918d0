import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeStore } from '../../app/store';
import { deferred, fakeCore } from '../../testing/fakeCore';
import type { Config, ConnectionStatus } from './commands';
import { toggleResolution } from './slice';

const SAVED: Config = {
  prowlarrUrl: 'http://127.0.0.1:9696',
  prowlarrApiKey: 'key',
  qbitUrl: 'http://127.0.0.1:8080',
  qbitUsername: 'admin',
  qbitPassword: 'pw',
  qbitCategory: 'veltrin',
  seedPolicy: 'default',
  seedRatio: 1,
  savePathMovies: '',
  savePathTv: '',
  addPaused: false,
  defaultQuality: { resolutions: ['1080p'], codec: 'any', maxSizeGb: 0, allowSeasonPacks: true },
  schedulerMinutes: 30,
  notifyOnGrab: true,
  closeToTray: false,
  agentBaseUrl: '',
  agentModel: '',
  agentApiKey: '',
  agentEnabled: false,
  agentMinFreeDiskGb: 10,
  medicMode: 'propose',
};

const STATUS_OK: ConnectionStatus = { prowlarrOk: true, prowlarrDetail: 'Prowlarr 1', qbitOk: true, qbitDetail: 'qBittorrent v5' };

async function loaded(handlers: Parameters<typeof fakeCore>[0] = {}) {
  const calls = fakeCore({ get_config: () => SAVED, ...handlers });
  const s = makeStore();
  await s.getState().loadConfig();
  return { s, calls };
}

const unsaved = (s: ReturnType<typeof makeStore>) => JSON.stringify(s.getState().draft) !== JSON.stringify(s.getState().config);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('saving', () => {
  it('saving settings stores the saved record, toasts and refreshes the status', async () => {
    const cfg = { prowlarrUrl: 'http://127.0.0.1:9696', schedulerMinutes: 30 } as unknown as Config;
    const calls = fakeCore({
      set_config: (a) => ({ ...(a.config as object), schedulerMinutes: 45 }),
      test_connections: () => ({ prowlarrOk: true, prowlarrDetail: 'Prowlarr 1.0', qbitOk: false, qbitDetail: 'network error: refused' }),
    });
    const s = makeStore();
    expect(await s.getState().saveConfig(cfg)).toBe(true);
    await vi.waitFor(() => expect(s.getState().status).not.toBeNull());
    expect(calls.map((c) => c.cmd)).toEqual(['set_config', 'test_connections']);
    expect(calls[0]!.args).toEqual({ config: cfg });
    expect(s.getState().config?.schedulerMinutes).toBe(45);
    expect(s.getState().toasts.map((t) => [t.tone, t.text])).toEqual([['ok', 'Settings saved']]);
    expect(s.getState().status?.qbitDetail).toBe('network error: refused');
  });

  it('a failed save keeps the old settings and shows the error', async () => {
    fakeCore({
      get_config: () => ({ qbitUrl: 'old' }),
      set_config: () => {
        throw new Error('io error: disk full');
      },
    });
    const s = makeStore();
    await s.getState().loadConfig();
    expect(await s.getState().saveConfig({ qbitUrl: 'new' } as unknown as Config)).toBe(false);
    expect(s.getState().config).toEqual({ qbitUrl: 'old' });
    expect(s.getState().toasts.map((t) => [t.tone, t.text])).toEqual([['bad', 'io error: disk full']]);
  });
});

describe('working copy', () => {
  it('edits stay in the copy until saved, and a new opening starts again from the saved settings', async () => {
    const { s } = await loaded();
    s.getState().openSettings();
    s.getState().setSettingsTab('following');
    s.getState().patchDraft({ schedulerMinutes: 45 });
    s.getState().patchQuality({ resolutions: ['1080p', '720p'] });
    expect(s.getState().draft).toMatchObject({ schedulerMinutes: 45, defaultQuality: { resolutions: ['1080p', '720p'], codec: 'any' } });
    expect(s.getState().config).toEqual(SAVED);
    expect(unsaved(s)).toBe(true);
    s.getState().openSettings();
    expect(s.getState().draft).toEqual(SAVED);
    expect(s.getState().settingsTab).toBe('connections');
    expect(unsaved(s)).toBe(false);
  });

  it('edits before the settings arrive change nothing', () => {
    fakeCore({});
    const s = makeStore();
    s.getState().patchDraft({ qbitUrl: 'x' });
    s.getState().patchQuality({ codec: 'x' });
    expect(s.getState().draft).toBeNull();
  });

  it('a saved copy becomes the settings; a failed save keeps the edits', async () => {
    let fail = false;
    const { s, calls } = await loaded({
      set_config: (a) => {
        if (fail) throw new Error('io error: disk full');
        return a.config;
      },
      test_connections: () => STATUS_OK,
    });
    s.getState().openSettings();
    s.getState().patchDraft({ qbitCategory: 'tv' });
    await s.getState().saveDraft();
    expect(s.getState().config?.qbitCategory).toBe('tv');
    expect(unsaved(s)).toBe(false);
    fail = true;
    s.getState().patchDraft({ qbitCategory: 'movies' });
    await s.getState().saveDraft();
    expect(s.getState().draft?.qbitCategory).toBe('movies');
    expect(s.getState().config?.qbitCategory).toBe('tv');
    expect(calls.filter((c) => c.cmd === 'set_config')).toHaveLength(2);
  });

  it.each([
    [['1080p'], '720p', ['1080p', '720p']],
    [['2160p', '1080p', '720p'], '1080p', ['2160p', '720p']],
    [[], '480p', ['480p']],
  ])('toggling a resolution in %j with %s gives %j', (list, value, expected) => {
    expect(toggleResolution(list, value)).toEqual(expected);
  });
});

describe('connection test', () => {
  it('saves unsaved edits first, then shows the result', async () => {
    const { s, calls } = await loaded({ set_config: (a) => a.config, test_connections: () => STATUS_OK });
    s.getState().openSettings();
    s.getState().patchDraft({ prowlarrApiKey: 'new' });
    await s.getState().testSettings();
    expect(calls.map((c) => c.cmd).filter((c) => c !== 'agent_models').slice(0, 3)).toEqual(['get_config', 'set_config', 'test_connections']);
    expect(s.getState()).toMatchObject({ testing: false, testResult: STATUS_OK });
    expect(s.getState().config?.prowlarrApiKey).toBe('new');
  });

  it('without edits it only tests; a failure reads as both services failing with its text', async () => {
    const { s, calls } = await loaded({
      test_connections: () => {
        throw new Error("Veltrin's server can't be reached: fetch failed");
      },
    });
    s.getState().openSettings();
    await s.getState().testSettings();
    expect(calls.map((c) => c.cmd)).not.toContain('set_config');
    const text = "Veltrin's server can't be reached: fetch failed";
    expect(s.getState().testResult).toEqual({ prowlarrOk: false, prowlarrDetail: text, qbitOk: false, qbitDetail: text });
    expect(s.getState().testing).toBe(false);
  });

  it('an answer arriving after the screen was opened again is dropped', async () => {
    const answer = deferred<ConnectionStatus>();
    const { s } = await loaded({ test_connections: () => answer.promise });
    s.getState().openSettings();
    const running = s.getState().testSettings();
    expect(s.getState().testing).toBe(true);
    s.getState().openSettings();
    answer.resolve(STATUS_OK);
    await running;
    expect(s.getState()).toMatchObject({ testing: false, testResult: null });
  });
});

describe('models and autostart', () => {
  it.each([
    ['a list keeps its names', () => ['llama3', 7, 'qwen'], ['llama3', 'qwen']],
    ['anything else reads as none', () => ({ models: [] }), null],
    ['a core without the command reads as none', undefined, null],
  ] as const)('models: %s', async (_name, answer, expected) => {
    const { s } = await loaded(answer ? { agent_models: answer } : {});
    s.getState().openSettings();
    await vi.waitFor(() => expect(s.getState().models).toEqual(expected));
  });

  it('autostart is unknown while it loads, false when it cannot be read, and a change is confirmed', async () => {
    let readable = true;
    let settable = true;
    const { s } = await loaded({
      get_autostart: () => {
        if (!readable) throw new Error('no');
        return true;
      },
      set_autostart: () => {
        if (!settable) throw new Error('autostart: not available in serve mode');
        return null;
      },
    });
    const loading = s.getState().loadAutostart();
    expect(s.getState().autostart).toBeNull();
    await loading;
    expect(s.getState().autostart).toBe(true);
    await s.getState().changeAutostart(false);
    expect(s.getState().autostart).toBe(false);
    await s.getState().changeAutostart(true);
    expect(s.getState().autostart).toBe(true);
    await s.getState().changeAutostart(false);
    settable = false;
    await s.getState().changeAutostart(true);
    expect(s.getState().autostart).toBe(false);
    readable = false;
    await s.getState().loadAutostart();
    expect(s.getState().autostart).toBe(false);
    expect(s.getState().toasts.map((t) => [t.tone, t.text])).toEqual([
      ['ok', 'Autostart disabled'],
      ['ok', 'Veltrin will start when you log in'],
      ['ok', 'Autostart disabled'],
      ['bad', 'autostart: not available in serve mode'],
    ]);
  });
});
