// The Agent screen's slice: the conversation as stored, the message in flight, and the live
// steps of the chat run as the core reports them through "agent-step" events.
import { errorMessage, subscribeAgentSteps, type AgentStep } from '../../app/bridge';
import type { SliceCreator, Toaster } from '../../app/slice';
import * as commands from './commands';
import type { ChatEntry } from './commands';

export interface LiveStep {
  key: number;
  tool: string;
  summary: string;
  // The tool's JSON answer: present once the tool has answered.
  detail?: unknown;
  running: boolean;
}

export interface AgentSlice {
  chat: ChatEntry[];
  chatLoaded: boolean;
  // A message was sent and its run has not ended.
  agentBusy: boolean;
  // The model is producing its next step.
  agentThinking: boolean;
  liveSteps: LiveStep[];
  loadChat(): Promise<void>;
  // Sends one message; false when the core refused it (the message is then not in the chat).
  sendToAgent(text: string): Promise<boolean>;
  clearChat(): Promise<void>;
  // Listens to the core's step events; the answer stops listening.
  initAgentEvents(): () => void;
  applyAgentStep(step: AgentStep): void;
}

const TOOL_LABELS: Record<string, string> = {
  search_releases: 'Searching indexers',
  grab_release: 'Grabbing',
  propose_release: 'Writing a proposal',
  search_shows_tvmaze: 'Looking up shows',
  estimate_follow: 'Estimating follow cost',
  list_follows: 'Checking your shows',
  get_downloads: 'Checking downloads',
  get_activity: 'Reading activity',
  remember: 'Taking a note',
};

export function toolLabel(tool: string | null | undefined): string {
  if (!tool) return 'Working';
  return Object.hasOwn(TOOL_LABELS, tool) ? TOOL_LABELS[tool]! : tool;
}

// Brief and medic runs report on the same channel; the chat follows its own runs only.
export function isChatRun(runId: unknown): boolean {
  return typeof runId === 'string' && runId.startsWith('chat-');
}

function field(payload: unknown, name: string): unknown {
  return payload != null && typeof payload === 'object' && !Array.isArray(payload) ? (payload as Record<string, unknown>)[name] : undefined;
}

const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);

const nowSeconds = () => Math.floor(Date.now() / 1000);

// A finished run's steps as the history rows the core stored for them: one per tool that
// answered (a step cut short by the run's end has no row).
function stepsAsEntries(steps: LiveStep[], nextId: () => number, ts: number): ChatEntry[] {
  return steps.filter((s) => 'detail' in s).map((s) => ({
    id: nextId(),
    ts,
    role: 'tool',
    content: s.summary,
    toolName: s.tool,
    toolPayload: s.detail === undefined ? null : JSON.stringify(s.detail),
  }));
}

export const createAgentSlice: SliceCreator<AgentSlice, Toaster> = (set, get) => {
  // Entries made on this page (the message sent, the reply as it arrives) get negative ids
  // counting down, so they never meet the core's ids and the newest is the smallest.
  let localId = 0;
  const nextLocalId = () => --localId;
  let stepKey = 0;
  // A clear makes any history answer asked for before it stale.
  let clears = 0;
  let unsubscribe: (() => void) | null = null;

  const local = (role: string, content: string): ChatEntry => ({
    id: nextLocalId(),
    ts: nowSeconds(),
    role,
    content,
    toolName: null,
    toolPayload: null,
  });

  // The run ended with this text: its steps and the text join the conversation, as stored.
  const conclude = (role: string, content: string) =>
    set((s) => ({
      chat: [...s.chat, ...stepsAsEntries(s.liveSteps, nextLocalId, nowSeconds()), local(role, content)],
      liveSteps: [],
    }));

  return {
    chat: [],
    chatLoaded: false,
    agentBusy: false,
    agentThinking: false,
    liveSteps: [],
    loadChat: async () => {
      const mark = localId;
      const cleared = clears;
      try {
        const rows = await commands.agentHistory();
        if (cleared !== clears) return;
        const history = Array.isArray(rows) ? rows : [];
        // What this page added while the history was on its way stays after it.
        set((s) => ({ chat: [...history, ...s.chat.filter((e) => e.id < mark)], chatLoaded: true }));
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
      }
    },
    sendToAgent: async (raw) => {
      const message = raw.trim();
      if (!message || get().agentBusy) return false;
      const entry = local('user', message);
      set((s) => ({ agentBusy: true, agentThinking: true, liveSteps: [], chat: [...s.chat, entry] }));
      try {
        await commands.agentSend(message);
        return true;
      } catch (e) {
        // Refused: nothing was stored, so the message leaves the conversation again.
        set((s) => ({ agentBusy: false, agentThinking: false, chat: s.chat.filter((c) => c !== entry) }));
        get().toast(errorMessage(e), 'bad');
        return false;
      }
    },
    clearChat: async () => {
      try {
        await commands.agentClear();
        clears++;
        set({ chat: [], liveSteps: [] });
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
      }
    },
    initAgentEvents: () => {
      if (!unsubscribe) unsubscribe = subscribeAgentSteps((step) => get().applyAgentStep(step));
      return () => {
        unsubscribe?.();
        unsubscribe = null;
      };
    },
    applyAgentStep: (step) => {
      if (step == null || typeof step !== 'object' || !isChatRun(step.runId)) return;
      const p = step.payload;
      switch (step.kind) {
        case 'thinking':
          set((s) => ({
            agentBusy: true,
            agentThinking: true,
            liveSteps: s.liveSteps.map((l) => (l.running ? { ...l, running: false } : l)),
          }));
          break;
        case 'tool_call': {
          const tool = text(field(p, 'tool')) ?? '?';
          set((s) => ({
            agentBusy: true,
            agentThinking: false,
            liveSteps: [...s.liveSteps, { key: ++stepKey, tool, summary: `${toolLabel(tool)}…`, running: true }],
          }));
          break;
        }
        case 'tool_result': {
          const tool = text(field(p, 'tool')) ?? '?';
          const summary = text(field(p, 'summary'));
          const detail = field(p, 'detail');
          set((s) => {
            let i = s.liveSteps.length - 1;
            while (i >= 0 && !(s.liveSteps[i]!.running && s.liveSteps[i]!.tool === tool)) i--;
            if (i < 0) return {};
            const steps = [...s.liveSteps];
            steps[i] = { ...steps[i]!, summary: summary ?? steps[i]!.summary, detail, running: false };
            return { liveSteps: steps };
          });
          break;
        }
        case 'text':
          set({ agentThinking: false });
          conclude('assistant', text(field(p, 'text')) ?? '');
          break;
        case 'error': {
          const message = text(field(p, 'message')) || 'agent error';
          set((s) => ({
            agentBusy: false,
            agentThinking: false,
            liveSteps: s.liveSteps.map((l) => (l.running ? { ...l, running: false } : l)),
          }));
          conclude('assistant', `⚠ ${message}`);
          get().toast(message, 'bad');
          break;
        }
        case 'done':
          set({ agentBusy: false, agentThinking: false });
          break;
      }
    },
  };
};
