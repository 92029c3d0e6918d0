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

// One conversation of the chat; times in unix seconds.
export interface Conversation {
  id: number;
  title: string;
  createdAt: number;
  updatedAt: number;
  messageCount: number;
}

// A release a search step found, ready to be grabbed.
export interface ReleaseCard {
  id: string;
  title: string;
  size: number | null;
  seeders: number | null;
  indexer: string | null;
  resolution: string | null;
  source: string | null;
  codec: string | null;
  seasonPack: boolean;
  alreadyHave: boolean;
  magnetUrl: string | null;
  downloadUrl: string | null;
  infoHash: string | null;
}

// A stored row of the conversation as the history gives it: a search step also carries the
// releases it found as cards.
export interface HistoryRow extends ChatEntry {
  conversationId?: number;
  cards?: ReleaseCard[] | null;
}

// A run going now; conversationId is null for brief and medic runs.
export interface RunningRun {
  runId: string;
  conversationId: number | null;
  kind: string;
}

// The run-starting commands answer with the run id the core reports in its "agent-step" events.
const agentSendCommand = command<{ text: string; conversationId?: number }, string>('agent_send', { text: true, conversationId: true });
const agentStopCommand = command<{ runId: string }, boolean>('agent_stop', { runId: true });
const agentRunningCommand = command<NoArgs, RunningRun[]>('agent_running', {});
const agentHistoryCommand = command<{ conversationId?: number }, HistoryRow[]>('agent_history', { conversationId: true });
const agentClearCommand = command<{ conversationId?: number }, null>('agent_clear', { conversationId: true });
const agentEditLastCommand = command<{ conversationId: number; text: string }, string>('agent_edit_last', {
  conversationId: true,
  text: true,
});
const agentRegenerateCommand = command<{ conversationId: number }, string>('agent_regenerate', { conversationId: true });
const conversationsCommand = command<{ query?: string }, Conversation[]>('agent_conversations', { query: true });
const conversationNewCommand = command<NoArgs, Conversation>('agent_conversation_new', {});
const conversationRenameCommand = command<{ id: number; title: string }, null>('agent_conversation_rename', { id: true, title: true });
const conversationDeleteCommand = command<{ id: number }, null>('agent_conversation_delete', { id: true });

const withConversation = (conversationId: number | null | undefined) => (conversationId == null ? {} : { conversationId });

export const agentSend = (text: string, conversationId?: number | null) =>
  invoke(agentSendCommand, { text, ...withConversation(conversationId) });
export const agentStop = (runId: string) => invoke(agentStopCommand, { runId });
export const agentRunning = () => invoke(agentRunningCommand, {});
export const agentHistory = (conversationId?: number | null) => invoke(agentHistoryCommand, withConversation(conversationId));
export const agentClear = (conversationId?: number | null) => invoke(agentClearCommand, withConversation(conversationId));
export const agentEditLast = (conversationId: number, text: string) => invoke(agentEditLastCommand, { conversationId, text });
export const agentRegenerate = (conversationId: number) => invoke(agentRegenerateCommand, { conversationId });
export const agentConversations = (query?: string) => invoke(conversationsCommand, query ? { query } : {});
export const agentConversationNew = () => invoke(conversationNewCommand, {});
export const agentConversationRename = (id: number, title: string) => invoke(conversationRenameCommand, { id, title });
export const agentConversationDelete = (id: number) => invoke(conversationDeleteCommand, { id });

const CHAT_COMMANDS = [
  agentSendCommand,
  agentStopCommand,
  agentRunningCommand,
  agentHistoryCommand,
  agentClearCommand,
  agentEditLastCommand,
  agentRegenerateCommand,
  conversationsCommand,
  conversationNewCommand,
  conversationRenameCommand,
  conversationDeleteCommand,
] as const;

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

export const AGENT_COMMANDS = [...CHAT_COMMANDS, ...BRIEF_COMMANDS] as const;
