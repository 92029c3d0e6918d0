// The Settings screen's slice: the saved settings, the working copy being edited, the open tab,
// the connection test and the values only this screen shows (models, autostart, file path).
import { errorMessage } from '../../app/bridge';
import type { ServiceAddresses, ServiceId } from '../../app/serviceError';
import type { SliceCreator, StatusCheck, Toaster } from '../../app/slice';
import * as commands from './commands';
import type { AgentTest, AgentTestArgs, AppInfo, Config, ConnectionStatus, QualityProfile } from './commands';

export type TabId = 'connections' | 'indexers' | 'grabbing' | 'following' | 'agent' | 'app';

export interface SettingsSlice {
  config: Config | null;
  loadConfig(): Promise<void>;
  saveConfig(config: Config): Promise<boolean>;
  // The working copy: edits stay here until saved, and last while the screen is open.
  draft: Config | null;
  patchDraft(p: Partial<Config>): void;
  patchQuality(p: Partial<QualityProfile>): void;
  saveDraft(): Promise<void>;
  settingsTab: TabId;
  setSettingsTab(tab: TabId): void;
  // A fresh screen: the working copy is the saved settings again, on the first tab (or the one
  // asked for with openSettingsOn).
  openSettings(): void;
  openSettingsOn(tab: TabId): void;
  testing: boolean;
  testResult: ConnectionStatus | null;
  // Unsaved edits are tested as they stand and saved when both services answer; otherwise
  // `confirmSave` asks first. Without edits, the settings in force are tested.
  testSettings(): Promise<void>;
  confirmSave: boolean;
  saveAnyway(): Promise<void>;
  // Whether saving a changed category also moves the torrents of the old one.
  moveOldCategory: boolean;
  setMoveOldCategory(move: boolean): void;
  hasUnsavedSettings(): boolean;
  discardDraft(): void;
  // The saved addresses of the two services, for naming them in errors.
  serviceAddresses(): ServiceAddresses;
  models: string[] | null;
  // "Test agent" on the Agent tab: the endpoint as the form has it, saved or not.
  agentTesting: boolean;
  agentTestResult: AgentTest | null;
  testAgent(): Promise<void>;
  autostart: boolean | null;
  loadAutostart(): Promise<void>;
  changeAutostart(enabled: boolean): Promise<void>;
  info: AppInfo | null;
  loadInfo(): Promise<void>;
}

export function isUnsaved(draft: Config | null, config: Config | null): boolean {
  return draft != null && config != null && JSON.stringify(draft) !== JSON.stringify(config);
}

// Both services answered: the tested settings can replace the ones in force without asking.
export function testPassed(r: ConnectionStatus): boolean {
  return r.prowlarrOk && r.qbitOk;
}

// The category change a save makes, when there are torrents to move: the old category names
// Veltrin's torrents only when it is not empty.
export function categoryChange(saved: Config | null, draft: Config | null): { from: string; to: string } | null {
  if (!saved || !draft || saved.qbitCategory === draft.qbitCategory || saved.qbitCategory === '') return null;
  return { from: saved.qbitCategory, to: draft.qbitCategory };
}

// What "Test agent" sends: the form's endpoint and model, and its API key only when it was
// changed (an empty key stands for the saved one).
export function agentTestArgs(draft: Config, saved: Config | null): AgentTestArgs {
  return {
    baseUrl: draft.agentBaseUrl.trim(),
    model: draft.agentModel.trim(),
    apiKey: saved && draft.agentApiKey === saved.agentApiKey ? '' : draft.agentApiKey,
  };
}

export function toggleResolution(list: readonly string[], value: string): string[] {
  return list.includes(value) ? list.filter((r) => r !== value) : [...list, value];
}

interface Needs extends Toaster, StatusCheck {
  setStatus(status: ConnectionStatus): void;
  noteService(service: ServiceId, ok: boolean, detail: string): void;
  clearSearchError(): void;
}

export const createSettingsSlice: SliceCreator<SettingsSlice, Needs> = (set, get) => {
  // Answers meant for an earlier opening of the screen are dropped.
  let visit = 0;
  let openOn: TabId | null = null;
  return {
    config: null,
    loadConfig: async () => {
      try {
        const config = await commands.getConfig();
        set({ config, draft: config });
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
      }
    },
    saveConfig: async (config) => {
      const before = get().config;
      try {
        const saved = await commands.setConfig(config);
        set({ config: saved, draft: saved, confirmSave: false });
        get().toast('Settings saved', 'ok');
        get().clearSearchError();
        void get().refreshStatus();
        const move = categoryChange(before, saved);
        if (move && get().moveOldCategory) {
          try {
            const { moved } = await commands.moveCategory(move.from, move.to);
            if (moved > 0) get().toast(`Moved ${moved} torrent${moved === 1 ? '' : 's'} from “${move.from}” to “${move.to}”`, 'ok');
          } catch (e) {
            get().toast(`The torrents stay in “${move.from}”: ${errorMessage(e)}`, 'bad');
          }
        }
        return true;
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
        return false;
      }
    },
    draft: null,
    patchDraft: (p) => set((s) => ({ draft: s.draft ? { ...s.draft, ...p } : s.draft, confirmSave: false })),
    patchQuality: (p) =>
      set((s) => ({
        draft: s.draft ? { ...s.draft, defaultQuality: { ...s.draft.defaultQuality, ...p } } : s.draft,
        confirmSave: false,
      })),
    saveDraft: async () => {
      const { draft } = get();
      if (draft) await get().saveConfig(draft);
    },
    settingsTab: 'connections',
    setSettingsTab: (settingsTab) => set({ settingsTab }),
    openSettingsOn: (tab) => {
      openOn = tab;
    },
    openSettings: () => {
      const mine = ++visit;
      const tab = openOn;
      openOn = null;
      set({
        draft: get().config,
        settingsTab: tab ?? 'connections',
        testing: false,
        testResult: null,
        confirmSave: false,
        moveOldCategory: true,
        models: null,
        agentTesting: false,
        agentTestResult: null,
      });
      commands
        .agentModels()
        // A test's list, when one answered first, is the newer.
        .then((models) => mine === visit && !get().agentTestResult?.models.length && set({ models }))
        .catch(() => mine === visit && set({ models: null }));
    },
    testing: false,
    testResult: null,
    testSettings: async () => {
      const mine = visit;
      set({ testing: true, confirmSave: false });
      const { draft, config } = get();
      const candidate = draft && isUnsaved(draft, config) ? draft : null;
      let testResult: ConnectionStatus;
      let answered = true;
      try {
        testResult = await commands.testConnections(candidate);
      } catch (e) {
        const text = errorMessage(e);
        testResult = { prowlarrOk: false, prowlarrDetail: text, qbitOk: false, qbitDetail: text };
        answered = false;
      }
      if (mine !== visit) return;
      // The draft changed while it was being tested: the answer is about something else.
      if (candidate && get().draft !== candidate) {
        set({ testing: false });
        return;
      }
      set({ testResult });
      if (!candidate) {
        if (answered) get().setStatus(testResult);
      } else if (testPassed(testResult)) {
        if (await get().saveConfig(candidate)) get().setStatus(testResult);
      } else {
        set({ confirmSave: true });
      }
      if (mine === visit) set({ testing: false });
    },
    confirmSave: false,
    saveAnyway: async () => {
      set({ confirmSave: false });
      await get().saveDraft();
    },
    moveOldCategory: true,
    setMoveOldCategory: (moveOldCategory) => set({ moveOldCategory }),
    hasUnsavedSettings: () => isUnsaved(get().draft, get().config),
    discardDraft: () => set({ draft: get().config, confirmSave: false }),
    serviceAddresses: () => {
      const c = get().config;
      return c ? { prowlarr: c.prowlarrUrl, qbit: c.qbitUrl } : {};
    },
    models: null,
    agentTesting: false,
    agentTestResult: null,
    testAgent: async () => {
      const mine = visit;
      const draft = get().draft;
      if (!draft) return;
      set({ agentTesting: true });
      let result: AgentTest;
      try {
        result = await commands.agentTest(agentTestArgs(draft, get().config));
      } catch (e) {
        const text = errorMessage(e);
        result = { models: [], model: '', chat: false, tools: false, streaming: false, message: text, detail: null };
      }
      if (mine !== visit) return;
      const models = Array.isArray(result.models) ? result.models.filter((m): m is string => typeof m === 'string') : [];
      set({ agentTesting: false, agentTestResult: { ...result, models } });
      if (models.length > 0) set({ models });
      // The model the test tried goes into the field when the field names none the server has.
      const now = get().draft;
      if (now && result.model && (now.agentModel.trim() === '' || (models.length > 0 && !models.includes(now.agentModel))))
        get().patchDraft({ agentModel: result.model });
    },
    autostart: null,
    loadAutostart: async () => {
      const mine = visit;
      set({ autostart: null });
      const autostart = await commands.getAutostart().then(
        (v) => v === true,
        () => false,
      );
      if (mine === visit) set({ autostart });
    },
    changeAutostart: async (enabled) => {
      try {
        await commands.setAutostart(enabled);
        set({ autostart: enabled });
        get().toast(enabled ? 'Veltrin will start when you log in' : 'Autostart disabled', 'ok');
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
      }
    },
    info: null,
    loadInfo: async () => {
      try {
        set({ info: await commands.appInfo() });
      } catch {
        set({ info: null });
      }
    },
  };
};
