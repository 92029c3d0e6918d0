// The agent chat's commands and the history rows they return, under the keys the core writes.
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

export const AGENT_COMMANDS = [agentSendCommand, agentHistoryCommand, agentClearCommand] as const;

export const agentSend = (text: string) => invoke(agentSendCommand, { text });
export const agentHistory = () => invoke(agentHistoryCommand, {});
export const agentClear = () => invoke(agentClearCommand, {});
