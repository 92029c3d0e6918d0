// The Settings screen's slice: the saved settings, the working copy being edited, the open tab,
// the connection test and the values only this screen shows (models, autostart, file path).
import { errorMessage } from '../../app/bridge';
import type { SliceCreator, StatusCheck, Toaster } from '../../app/slice';
import * as commands from './commands';
import type { AppInfo, Config, ConnectionStatus, QualityProfile } from './commands';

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
  // A fresh screen: the working copy is the saved settings again, on the first tab.
  openSettings(): void;
  testing: boolean;
  testResult: ConnectionStatus | null;
  // Saves unsaved edits first, then tests both services.
  testSettings(): Promise<void>;
  models: string[] | null;
  autostart: boolean | null;
  loadAutostart(): Promise<void>;
  changeAutostart(enabled: boolean): Promise<void>;
  info: AppInfo | null;
  loadInfo(): Promise<void>;
}

export function isUnsaved(draft: Config | null, config: Config | null): boolean {
  return draft != null && config != null && JSON.stringify(draft) !== JSON.stringify(config);
}

export function toggleResolution(list: readonly string[], value: string): string[] {
  return list.includes(value) ? list.filter((r) => r !== value) : [...list, value];
}

export const createSettingsSlice: SliceCreator<SettingsSlice, Toaster & StatusCheck> = (set, get) => {
  // Answers meant for an earlier opening of the screen are dropped.
  let visit = 0;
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
      try {
        const saved = await commands.setConfig(config);
        set({ config: saved, draft: saved });
        get().toast('Settings saved', 'ok');
        void get().refreshStatus();
        return true;
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
        return false;
      }
    },
    draft: null,
    patchDraft: (p) => set((s) => ({ draft: s.draft ? { ...s.draft, ...p } : s.draft })),
    patchQuality: (p) =>
      set((s) => ({ draft: s.draft ? { ...s.draft, defaultQuality: { ...s.draft.defaultQuality, ...p } } : s.draft })),
    saveDraft: async () => {
      const { draft } = get();
      if (draft) await get().saveConfig(draft);
    },
    settingsTab: 'connections',
    setSettingsTab: (settingsTab) => set({ settingsTab }),
    openSettings: () => {
      const mine = ++visit;
      set({ draft: get().config, settingsTab: 'connections', testing: false, testResult: null, models: null });
      commands
        .agentModels()
        .then((models) => mine === visit && set({ models }))
        .catch(() => mine === visit && set({ models: null }));
    },
    testing: false,
    testResult: null,
    testSettings: async () => {
      const mine = visit;
      set({ testing: true });
      const { draft, config } = get();
      if (draft && isUnsaved(draft, config)) await get().saveConfig(draft);
      let testResult: ConnectionStatus;
      try {
        testResult = await commands.testConnections();
      } catch (e) {
        const text = errorMessage(e);
        testResult = { prowlarrOk: false, prowlarrDetail: text, qbitOk: false, qbitDetail: text };
      }
      if (mine === visit) set({ testResult, testing: false });
    },
    models: null,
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
