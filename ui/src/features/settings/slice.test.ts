import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeStore } from '../../app/store';
import { deferred, fakeCore } from '../../testing/fakeCore';
import type { Config, ConnectionStatus } from './commands';
import { categoryChange, testPassed, toggleResolution } from './slice';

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
  it('tests unsaved edits as they stand and saves them when both services answer', async () => {
    const { s, calls } = await loaded({ set_config: (a) => a.config, test_connections: () => STATUS_OK });
    s.getState().openSettings();
    s.getState().patchDraft({ prowlarrApiKey: 'new' });
    await s.getState().testSettings();
    const sent = calls.filter((c) => c.cmd !== 'agent_models');
    expect(sent.slice(0, 3).map((c) => c.cmd)).toEqual(['get_config', 'test_connections', 'set_config']);
    expect(sent[1]!.args).toEqual({ config: { ...SAVED, prowlarrApiKey: 'new' } });
    expect(s.getState()).toMatchObject({ testing: false, testResult: STATUS_OK, confirmSave: false, status: STATUS_OK });
    expect(s.getState().config?.prowlarrApiKey).toBe('new');
  });

  it('a failing test keeps the settings in force until the user saves anyway', async () => {
    const bad = { ...STATUS_OK, qbitOk: false, qbitDetail: 'qBittorrent login failed — check the username and password' };
    const { s, calls } = await loaded({ set_config: (a) => a.config, test_connections: () => bad });
    s.getState().openSettings();
    s.getState().patchDraft({ qbitPassword: 'wrong' });
    await s.getState().testSettings();
    expect(calls.map((c) => c.cmd)).not.toContain('set_config');
    expect(s.getState()).toMatchObject({ testResult: bad, confirmSave: true, testing: false, status: null });
    expect(s.getState().config?.qbitPassword).toBe('pw');
    expect(s.getState().hasUnsavedSettings()).toBe(true);
    // An edit withdraws the question; a new test asks again.
    s.getState().patchDraft({ qbitPassword: 'wrong2' });
    expect(s.getState().confirmSave).toBe(false);
    await s.getState().testSettings();
    expect(s.getState().confirmSave).toBe(true);
    await s.getState().saveAnyway();
    expect(s.getState().config?.qbitPassword).toBe('wrong2');
    expect(s.getState().confirmSave).toBe(false);
  });

  it('an edit made while the test runs is neither saved nor judged by it', async () => {
    const answer = deferred<ConnectionStatus>();
    const { s, calls } = await loaded({ set_config: (a) => a.config, test_connections: () => answer.promise });
    s.getState().openSettings();
    s.getState().patchDraft({ prowlarrApiKey: 'first' });
    const running = s.getState().testSettings();
    s.getState().patchDraft({ prowlarrApiKey: 'second' });
    answer.resolve(STATUS_OK);
    await running;
    expect(calls.map((c) => c.cmd)).not.toContain('set_config');
    expect(s.getState()).toMatchObject({ testing: false, testResult: null, confirmSave: false });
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
    expect(calls.find((c) => c.cmd === 'test_connections')?.args).toEqual({ config: null });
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

describe('category change', () => {
  it.each([
    ['veltrin', 'tv', { from: 'veltrin', to: 'tv' }],
    ['veltrin', '', { from: 'veltrin', to: '' }],
    ['', 'tv', null],
    ['veltrin', 'veltrin', null],
  ] as const)('from %j to %j', (from, to, expected) => {
    expect(categoryChange({ ...SAVED, qbitCategory: from }, { ...SAVED, qbitCategory: to })).toEqual(expected);
  });

  it("a save moves the old category's torrents, unless the user said no", async () => {
    const { s, calls } = await loaded({
      set_config: (a) => a.config,
      test_connections: () => STATUS_OK,
      move_category: () => ({ moved: 2 }),
    });
    s.getState().openSettings();
    s.getState().patchDraft({ qbitCategory: 'tv' });
    await s.getState().saveDraft();
    expect(calls.filter((c) => c.cmd === 'move_category').map((c) => c.args)).toEqual([{ from: 'veltrin', to: 'tv' }]);
    expect(s.getState().toasts.map((t) => t.text)).toContain('Moved 2 torrents from “veltrin” to “tv”');

    s.getState().setMoveOldCategory(false);
    s.getState().patchDraft({ qbitCategory: 'movies' });
    await s.getState().saveDraft();
    expect(s.getState().config?.qbitCategory).toBe('movies');
    expect(calls.filter((c) => c.cmd === 'move_category')).toHaveLength(1);
  });

  it('a failed move says the torrents stay where they were; the save stands', async () => {
    const { s } = await loaded({
      set_config: (a) => a.config,
      test_connections: () => STATUS_OK,
      move_category: () => {
        throw new Error('qBittorrent login failed — check the username and password');
      },
    });
    s.getState().openSettings();
    s.getState().patchDraft({ qbitCategory: 'tv' });
    await s.getState().saveDraft();
    expect(s.getState().config?.qbitCategory).toBe('tv');
    expect(s.getState().toasts.map((t) => [t.tone, t.text])).toContainEqual([
      'bad',
      'The torrents stay in “veltrin”: qBittorrent login failed — check the username and password',
    ]);
  });
});

describe('pass rule', () => {
  it.each([
    [true, true, true],
    [true, false, false],
    [false, true, false],
  ])('prowlarr %s, qbit %s: passes %s', (p, q, expected) => {
    expect(testPassed({ prowlarrOk: p, prowlarrDetail: '', qbitOk: q, qbitDetail: '' })).toBe(expected);
  });
});

describe('Test agent', () => {
  const answer = {
    models: ['llama3.1:8b', 'qwen3:8b'],
    model: 'llama3.1:8b',
    chat: true,
    tools: true,
    streaming: true,
    message: 'llama3.1:8b answers chat completions with tools',
    detail: null,
  };

  it('tests the form as it stands (the saved key unless a new one was typed), lists the models and picks one', async () => {
    const { s, calls } = await loaded({ agent_models: () => [], agent_test: () => answer });
    s.getState().openSettings();
    s.getState().patchDraft({ agentBaseUrl: ' http://127.0.0.1:11434 ' });
    await s.getState().testAgent();
    expect(calls.filter((c) => c.cmd === 'agent_test')).toEqual([
      { cmd: 'agent_test', args: { baseUrl: 'http://127.0.0.1:11434', model: '', apiKey: '' } },
    ]);
    expect(s.getState().models).toEqual(['llama3.1:8b', 'qwen3:8b']);
    expect(s.getState().draft?.agentModel).toBe('llama3.1:8b');
    expect(s.getState().agentTestResult).toMatchObject({ chat: true, tools: true });
    // A model of the list the user chose stays; a typed key is sent.
    s.getState().patchDraft({ agentModel: 'qwen3:8b', agentApiKey: 'sk-new' });
    await s.getState().testAgent();
    expect(calls.filter((c) => c.cmd === 'agent_test').at(-1)!.args).toEqual({ baseUrl: 'http://127.0.0.1:11434', model: 'qwen3:8b', apiKey: 'sk-new' });
    expect(s.getState().draft?.agentModel).toBe('qwen3:8b');
    // Nothing was saved by testing.
    expect(calls.some((c) => c.cmd === 'set_config')).toBe(false);
  });

  it('a refused test reads as a failed one with the core text', async () => {
    const { s } = await loaded({
      agent_models: () => [],
      agent_test: () => {
        throw new Error('baseUrl: not an http or https address');
      },
    });
    s.getState().openSettings();
    await s.getState().testAgent();
    expect(s.getState().agentTestResult).toMatchObject({ chat: false, models: [], message: 'baseUrl: not an http or https address' });
    expect(s.getState().agentTesting).toBe(false);
    expect(s.getState().draft?.agentModel).toBe('');
  });
});
