// The Agent screen's commands (the chat, the standing briefs, the proposals inbox) and the rows they
// return, under the keys the core writes.
import { command, invoke, type NoArgs } from '../../app/bridge';

// One stored row of the conversation. Tool rows carry the step's summary as content and the
// tool's JSON answer as text in toolPayload.
export interface ChatEntry {
  id: number;
  ts: number;
  role: string;
  content: string | null;
  toolName: string | null;
  toolPayload: string | null;
}

// The core answers with the run id it reports in its "agent-step" events.
const agentSendCommand = command<{ text: string }, string>('agent_send', { text: true });
const agentHistoryCommand = command<NoArgs, ChatEntry[]>('agent_history', {});
const agentClearCommand = command<NoArgs, null>('agent_clear', {});


export const agentSend = (text: string) => invoke(agentSendCommand, { text });
export const agentHistory = () => invoke(agentHistoryCommand, {});
export const agentClear = () => invoke(agentClearCommand, {});

// The compiled plan of a brief. Every key may be missing when read back.
export interface HuntPlan {
  queries?: string[];
  include?: string[];
  exclude?: string[];
  resolutions?: string[];
  maxSizeGb?: number;
  minSeeders?: number;
  notes?: string;
}

// A note a brief's runs keep for their next runs (newest first); written by the agent from what
// it read, so it is outside text.
export interface BriefMemory {
  key: string;
  value: string;
  ts: number;
}

// A standing brief as the core lists it; times in unix seconds, lastRunAt 0 = never run.
export interface Brief {
  id: number;
  name: string;
  prompt: string;
  planJson: string;
  cadenceMinutes: number;
  mode: string;
  maxGrabsPerRun: number;
  maxGbPerRun: number;
  maxGbPerDay: number;
  enabled: boolean;
  createdAt: number;
  lastRunAt: number;
  lastReport: string | null;
  failStreak: number;
  pausedReason: string | null;
  memories: BriefMemory[];
}

export interface BriefSaveArgs {
  id: number | null;
  name: string;
  prompt: string;
  plan: HuntPlan;
  cadenceMinutes: number;
  mode: string;
  maxGrabsPerRun: number;
  maxGbPerRun: number;
  maxGbPerDay: number;
  enabled: boolean;
}

// The release a proposal offers, as the proposing run recorded it.
export interface ProposedRelease {
  title?: string;
  size?: number;
  seeders?: number | null;
  indexer?: string | null;
  resolution?: string | null;
  source?: string | null;
  codec?: string | null;
  magnetUrl?: string | null;
  downloadUrl?: string | null;
  infoHash?: string | null;
}

// A pending proposal of the inbox. briefName is null when the brief is gone or the proposal
// came from the chat or the medic; result is null when its record does not read.
export interface Proposal {
  id: number;
  briefId: number | null;
  briefName: string | null;
  contentKey: string;
  result: ProposedRelease | null;
  reason: string | null;
  status: string;
  firstSeen: number;
  lastSeen: number;
}

const briefsListCommand = command<NoArgs, Brief[]>('briefs_list', {});
const compileBriefCommand = command<{ prompt: string }, HuntPlan>('compile_brief', { prompt: true });
const briefSaveCommand = command<BriefSaveArgs, number>('brief_save', {
  id: true,
  name: true,
  prompt: true,
  plan: true,
  cadenceMinutes: true,
  mode: true,
  maxGrabsPerRun: true,
  maxGbPerRun: true,
  maxGbPerDay: true,
  enabled: true,
});
const briefDeleteCommand = command<{ id: number }, null>('brief_delete', { id: true });
const briefRunNowCommand = command<{ id: number }, null>('brief_run_now', { id: true });
const briefForgetCommand = command<{ briefId: number; key: string }, null>('brief_forget', { briefId: true, key: true });
const proposalsListCommand = command<NoArgs, Proposal[]>('proposals_list', {});
const proposalResolveCommand = command<{ id: number; approve: boolean }, string>('proposal_resolve', { id: true, approve: true });

export const BRIEF_COMMANDS = [
  briefsListCommand,
  compileBriefCommand,
  briefSaveCommand,
  briefDeleteCommand,
  briefRunNowCommand,
  briefForgetCommand,
  proposalsListCommand,
  proposalResolveCommand,
] as const;

export const briefsList = () => invoke(briefsListCommand, {});
export const compileBrief = (prompt: string) => invoke(compileBriefCommand, { prompt });
export const briefSave = (args: BriefSaveArgs) => invoke(briefSaveCommand, args);
export const briefDelete = (id: number) => invoke(briefDeleteCommand, { id });
export const briefRunNow = (id: number) => invoke(briefRunNowCommand, { id });
export const briefForget = (briefId: number, key: string) => invoke(briefForgetCommand, { briefId, key });
export const proposalsList = () => invoke(proposalsListCommand, {});
export const proposalResolve = (id: number, approve: boolean) => invoke(proposalResolveCommand, { id, approve });

export const AGENT_COMMANDS = [agentSendCommand, agentHistoryCommand, agentClearCommand, ...BRIEF_COMMANDS] as const;
