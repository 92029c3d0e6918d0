// The Agent screen's slice: the conversation as stored, the message in flight, the live
// steps of the chat run as the core reports them through "agent-step" events, the standing
// briefs and the proposals inbox.
import { errorMessage, subscribeAgentSteps, type AgentStep } from '../../app/bridge';
import type { SliceCreator, Toaster } from '../../app/slice';
import * as commands from './commands';
import type { Brief, ChatEntry, HuntPlan, Proposal } from './commands';
import { runNowToast, saveArgs, savedToast, toggleArgs, type BriefDraft } from './briefs';

// How long "Run now" keeps spinning after the run was started, before the briefs reload.
export const RUN_NOW_SPIN_MS = 4000;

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
  briefs: Brief[];
  proposals: Proposal[];
  loadChat(): Promise<void>;
  // Sends one message; false when the core refused it (the message is then not in the chat).
  sendToAgent(text: string): Promise<boolean>;
  clearChat(): Promise<void>;
  // Listens to the core's step events; the answer stops listening.
  initAgentEvents(): () => void;
  applyAgentStep(step: AgentStep): void;
  // The lists are refreshed quietly: a failed reload keeps what is shown.
  loadBriefs(): Promise<void>;
  loadProposals(): Promise<void>;
  // Approves (grabs) or dismisses a proposal; false when the core refused.
  resolveProposal(id: number, approve: boolean): Promise<boolean>;
  // The compiled plan, or null when compiling failed (the failure is shown).
  compileBriefPlan(prompt: string): Promise<HuntPlan | null>;
  // Creates or updates the brief; false when the core refused (the failure is shown).
  saveBrief(draft: BriefDraft): Promise<boolean>;
  deleteBrief(id: number): Promise<boolean>;
  // Starts a run of the brief; settles once the spinner time after the start has passed and
  // the briefs reloaded.
  runBriefNow(brief: Brief): Promise<void>;
  toggleBrief(brief: Brief): Promise<void>;
  // Deletes one of the brief's notes; false when the core refused (the failure is shown).
  forgetMemory(briefId: number, key: string): Promise<boolean>;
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
  // Resolving is final: a list read before a resolution ended must not bring its card back.
  const resolved = new Set<number>();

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
    briefs: [],
    proposals: [],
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
      if (step == null || typeof step !== 'object') return;
      // Any run may have proposed something; a brief's run also changes its record.
      if (step.kind === 'done' || step.kind === 'error') {
        if (typeof step.runId === 'string' && step.runId.startsWith('brief-')) void get().loadBriefs();
        if (step.kind === 'done') void get().loadProposals();
      }
      if (!isChatRun(step.runId)) return;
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
    loadBriefs: async () => {
      try {
        const rows = await commands.briefsList();
        if (Array.isArray(rows)) set({ briefs: rows });
      } catch {
        /* the panel keeps what it shows */
      }
    },
    loadProposals: async () => {
      try {
        const rows = await commands.proposalsList();
        if (Array.isArray(rows)) set({ proposals: rows.filter((p) => !resolved.has(p.id)) });
      } catch {
        /* the inbox keeps what it shows */
      }
    },
    resolveProposal: async (id, approve) => {
      try {
        const text = await commands.proposalResolve(id, approve);
        resolved.add(id);
        set((s) => ({ proposals: s.proposals.filter((p) => p.id !== id) }));
        if (approve) get().toast(typeof text === 'string' ? text : 'Grabbed', 'ok');
        return true;
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
        return false;
      }
    },
    compileBriefPlan: async (prompt) => {
      try {
        const plan = await commands.compileBrief(prompt);
        if (plan == null || typeof plan !== 'object' || Array.isArray(plan)) throw new Error('the compiled plan is not a JSON object');
        return plan;
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
        return null;
      }
    },
    saveBrief: async (draft) => {
      if (!draft.plan) return false;
      try {
        await commands.briefSave(saveArgs(draft, draft.plan));
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
        return false;
      }
      get().toast(savedToast(draft), 'ok');
      await get().loadBriefs();
      return true;
    },
    deleteBrief: async (id) => {
      try {
        await commands.briefDelete(id);
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
        return false;
      }
      set((s) => ({ briefs: s.briefs.filter((b) => b.id !== id) }));
      void get().loadBriefs();
      return true;
    },
    runBriefNow: async (brief) => {
      try {
        await commands.briefRunNow(brief.id);
        get().toast(runNowToast(brief.name), 'info');
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
      }
      await new Promise((resolve) => setTimeout(resolve, RUN_NOW_SPIN_MS));
      await get().loadBriefs();
    },
    toggleBrief: async (brief) => {
      try {
        await commands.briefSave(toggleArgs(brief));
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
        return;
      }
      await get().loadBriefs();
    },
    forgetMemory: async (briefId, key) => {
      try {
        await commands.briefForget(briefId, key);
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
        return false;
      }
      set((s) => ({
        briefs: s.briefs.map((b) => (b.id === briefId ? { ...b, memories: (b.memories ?? []).filter((m) => m.key !== key) } : b)),
      }));
      return true;
    },
  };
};
