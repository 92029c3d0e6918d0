// Settings' commands and the records they exchange, under the keys the core writes.
import { command, invoke, type NoArgs } from '../../app/bridge';

export interface QualityProfile {
  resolutions: string[];
  codec: string;
  maxSizeGb: number;
  allowSeasonPacks: boolean;
}

export interface Config {
  prowlarrUrl: string;
  prowlarrApiKey: string;
  qbitUrl: string;
  qbitUsername: string;
  qbitPassword: string;
  qbitCategory: string;
  seedPolicy: string;
  seedRatio: number;
  savePathMovies: string;
  savePathTv: string;
  addPaused: boolean;
  defaultQuality: QualityProfile;
  schedulerMinutes: number;
  notifyOnGrab: boolean;
  closeToTray: boolean;
  agentBaseUrl: string;
  agentModel: string;
  agentApiKey: string;
  agentEnabled: boolean;
  agentMinFreeDiskGb: number;
  medicMode: string;
}

// The JSON kind of each value, as a key list the compiler holds to the interface: a key
// missing or extra, or a kind that does not fit its field's type, does not compile.
export type JsonKind<T> = T extends string
  ? 'string'
  : T extends number
    ? 'number'
    : T extends boolean
      ? 'boolean'
      : T extends readonly unknown[]
        ? 'array'
        : 'object';
export type Shape<T> = { readonly [K in keyof T]-?: JsonKind<T[K]> };

export const QUALITY_SHAPE = {
  resolutions: 'array',
  codec: 'string',
  maxSizeGb: 'number',
  allowSeasonPacks: 'boolean',
} as const satisfies Shape<QualityProfile>;

export const CONFIG_SHAPE = {
  prowlarrUrl: 'string',
  prowlarrApiKey: 'string',
  qbitUrl: 'string',
  qbitUsername: 'string',
  qbitPassword: 'string',
  qbitCategory: 'string',
  seedPolicy: 'string',
  seedRatio: 'number',
  savePathMovies: 'string',
  savePathTv: 'string',
  addPaused: 'boolean',
  defaultQuality: 'object',
  schedulerMinutes: 'number',
  notifyOnGrab: 'boolean',
  closeToTray: 'boolean',
  agentBaseUrl: 'string',
  agentModel: 'string',
  agentApiKey: 'string',
  agentEnabled: 'boolean',
  agentMinFreeDiskGb: 'number',
  medicMode: 'string',
} as const satisfies Shape<Config>;

export const CONFIG_KEYS = Object.keys(CONFIG_SHAPE) as (keyof Config)[];
export const QUALITY_KEYS = Object.keys(QUALITY_SHAPE) as (keyof QualityProfile)[];

export interface ConnectionStatus {
  prowlarrOk: boolean;
  prowlarrDetail: string;
  qbitOk: boolean;
  qbitDetail: string;
}

export interface AppInfo {
  version: string;
  mode: string;
  dataDir: string;
  configPath: string;
}

const getConfigCommand = command<NoArgs, Config>('get_config', {});
// The answer is the record as saved.
const setConfigCommand = command<{ config: Config }, Config>('set_config', { config: true });
// With `config`, settings not saved yet are tested; with null, the ones in force.
const testConnectionsCommand = command<{ config: Config | null }, ConnectionStatus>('test_connections', { config: true });
// Moves the torrents of one qBittorrent category to another.
const moveCategoryCommand = command<{ from: string; to: string }, { moved: number }>('move_category', { from: true, to: true });
const getAutostartCommand = command<NoArgs, boolean>('get_autostart', {});
const setAutostartCommand = command<{ enabled: boolean }, null>('set_autostart', { enabled: true });
const appInfoCommand = command<NoArgs, AppInfo>('app_info', {});
const agentTestCommand = command<AgentTestArgs, AgentTest>('agent_test', { baseUrl: true, model: true, apiKey: true });
const agentModelsCommand = command<NoArgs, unknown>('agent_models', {}, { optional: true });

export const SETTINGS_COMMANDS = [
  getConfigCommand,
  setConfigCommand,
  testConnectionsCommand,
  moveCategoryCommand,
  getAutostartCommand,
  setAutostartCommand,
  appInfoCommand,
  agentModelsCommand,
  agentTestCommand,
] as const;

export const getConfig = () => invoke(getConfigCommand, {});
export const setConfig = (config: Config) => invoke(setConfigCommand, { config });
export const testConnections = (config: Config | null = null) => invoke(testConnectionsCommand, { config });
export const moveCategory = (from: string, to: string) => invoke(moveCategoryCommand, { from, to });
export const getAutostart = () => invoke(getAutostartCommand, {});
export const setAutostart = (enabled: boolean) => invoke(setAutostartCommand, { enabled });
export const appInfo = () => invoke(appInfoCommand, {});
// The model names the agent's endpoint offers; anything else reads as none.
export async function agentModels(): Promise<string[] | null> {
  const m = await invoke(agentModelsCommand, {});
  return Array.isArray(m) ? m.filter((x): x is string => typeof x === 'string') : null;
}

// What a test of the model endpoint found.
export interface AgentTest {
  models: string[];
  model: string;
  chat: boolean;
  tools: boolean;
  streaming: boolean;
  message: string;
  detail: string | null;
}

export interface AgentTestArgs {
  baseUrl?: string;
  model?: string;
  apiKey?: string;
}

// Tests the model endpoint with these values (the saved ones where a value is left out).
export const agentTest = (args: AgentTestArgs) => invoke(agentTestCommand, args);
