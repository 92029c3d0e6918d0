// The Agent screen's slice: the conversation as stored, the message in flight, the live
// steps of the chat run as the core reports them through "agent-step" events, the standing
// briefs and the proposals inbox.
import { errorInfo, errorMessage, subscribeAgentSteps, type AgentStep, type ErrorInfo } from '../../app/bridge';
import type { SliceCreator, Toaster } from '../../app/slice';
import * as commands from './commands';
import type { Brief, ChatEntry, Conversation, HuntPlan, Proposal, ReleaseCard } from './commands';
import { readCards, stopNote } from './chat';
import { runNowToast, saveArgs, savedToast, toggleArgs, type BriefDraft } from './briefs';

// How long "Run now" keeps spinning after the run was started, before the briefs reload.
export const RUN_NOW_SPIN_MS = 4000;

export interface LiveStep {
  key: number;
  tool: string;
  summary: string;
  // The tool's JSON answer: present once the tool has answered.
  detail?: unknown;
  // The releases a search step found.
  cards?: ReleaseCard[];
  // What the model said before it called this tool.
  said?: string;
  running: boolean;
}

// An entry of the shown conversation: a stored row, or one this page added as the run went.
export interface ChatItem extends ChatEntry {
  conversationId?: number;
  cards?: ReleaseCard[] | null;
  // Under a reply cut short by Stop.
  note?: string;
}

export interface AgentSlice {
  // The shown conversation's entries.
  chat: ChatItem[];
  chatLoaded: boolean;
  // A chat run is going (in any conversation): the core takes one at a time.
  agentBusy: boolean;
  // The model is producing its next step.
  agentThinking: boolean;
  liveSteps: LiveStep[];
  // The reply as it streams in, since the last step.
  liveText: string;
  // The chat run going, and its conversation (null until known).
  runId: string | null;
  runConversation: number | null;
  conversations: Conversation[];
  conversationQuery: string;
  // The shown conversation; null before the list has been read, or when there is none.
  conversationId: number | null;
  // The last run failed on the model endpoint: what the core said.
  modelError: ErrorInfo | null;
  briefs: Brief[];
  proposals: Proposal[];
  loadChat(): Promise<void>;
  loadConversations(): Promise<void>;
  searchConversations(query: string): Promise<void>;
  selectConversation(id: number): Promise<void>;
  newConversation(): Promise<void>;
  renameConversation(id: number, title: string): Promise<boolean>;
  deleteConversation(id: number): Promise<boolean>;
  // Finds a chat run going (after a reload) so that Stop is offered.
  checkRunning(): Promise<void>;
  // Sends one message; false when the core refused it (the message is then not in the chat).
  sendToAgent(text: string): Promise<boolean>;
  // Replaces the last message of the shown conversation and answers it again.
  editLastMessage(text: string): Promise<boolean>;
  // Answers the last message again.
  regenerateReply(): Promise<boolean>;
  stopRun(): Promise<void>;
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
const id = (v: unknown): number | null => (typeof v === 'number' && Number.isInteger(v) ? v : null);

const nowSeconds = () => Math.floor(Date.now() / 1000);

// A finished run's steps as the history rows the core stored for them: one per tool that
// answered (a step cut short by the run's end has no row).
function stepsAsEntries(steps: LiveStep[], nextId: () => number, ts: number): ChatItem[] {
  return steps.filter((s) => 'detail' in s).map((s) => ({
    id: nextId(),
    ts,
    role: 'tool',
    content: s.summary,
    toolName: s.tool,
    toolPayload: s.detail === undefined ? null : JSON.stringify(s.detail),
    cards: s.cards ?? null,
  }));
}

const stopRunning = (steps: LiveStep[]) => steps.map((l) => (l.running ? { ...l, running: false } : l));

// The last user entry's index, or -1.
function lastUserIndex(chat: readonly ChatItem[]): number {
  for (let i = chat.length - 1; i >= 0; i--) if (chat[i]!.role === 'user') return i;
  return -1;
}

type Needs = Toaster;

export const createAgentSlice: SliceCreator<AgentSlice, Needs> = (set, get) => {
  // Entries made on this page (the message sent, the reply as it arrives) get negative ids
  // counting down, so they never meet the core's ids and the newest is the smallest.
  let localId = 0;
  const nextLocalId = () => --localId;
  let stepKey = 0;
  // Any history answer asked for before a clear or another choice of conversation is stale.
  let historyRound = 0;
  let listRound = 0;
  let unsubscribe: (() => void) | null = null;
  // Resolving is final: a list read before a resolution ended must not bring its card back.
  const resolved = new Set<number>();

  const local = (role: string, content: string): ChatItem => ({
    id: nextLocalId(),
    ts: nowSeconds(),
    role,
    content,
    toolName: null,
    toolPayload: null,
  });

  // Whether the run's events concern the shown conversation.
  const runShown = () => {
    const { runConversation, conversationId } = get();
    return runConversation == null || conversationId == null || runConversation === conversationId;
  };

  // The run ended with this text: its steps and the text join the conversation, as stored.
  const conclude = (content: string, note?: string) => {
    if (!runShown()) {
      set({ liveSteps: [], liveText: '' });
      return;
    }
    const entry: ChatItem = { ...local('assistant', content), ...(note ? { note } : {}) };
    set((s) => ({
      chat: [...s.chat, ...stepsAsEntries(s.liveSteps, nextLocalId, nowSeconds()), entry],
      liveSteps: [],
      liveText: '',
    }));
  };

  const endRun = () => {
    set((s) => ({ agentBusy: false, agentThinking: false, runId: null, liveSteps: stopRunning(s.liveSteps) }));
    void get().loadConversations();
  };

  // Starts a run of the shown conversation with `start`; `before` is the chat as it should read
  // while the run goes. A refusal puts the conversation back as it was.
  const startRun = async (before: ChatItem[], start: () => Promise<string>): Promise<boolean> => {
    const old = get().chat;
    set({
      agentBusy: true,
      agentThinking: true,
      liveSteps: [],
      liveText: '',
      chat: before,
      runConversation: get().conversationId,
      modelError: null,
    });
    try {
      const runId = await start();
      if (typeof runId === 'string' && get().agentBusy && get().runId == null) set({ runId });
      void get().loadConversations();
      return true;
    } catch (e) {
      set({ agentBusy: false, agentThinking: false, runId: null, chat: old });
      const info = errorInfo(e);
      if (info.service === 'llm') set({ modelError: info });
      get().toast(info.message, 'bad');
      return false;
    }
  };

  return {
    chat: [],
    chatLoaded: false,
    agentBusy: false,
    agentThinking: false,
    liveSteps: [],
    liveText: '',
    runId: null,
    runConversation: null,
    conversations: [],
    conversationQuery: '',
    conversationId: null,
    modelError: null,
    briefs: [],
    proposals: [],
    loadChat: async () => {
      const mark = localId;
      const round = ++historyRound;
      const wanted = get().conversationId;
      try {
        const rows = await commands.agentHistory(wanted);
        if (round !== historyRound) return;
        const history: ChatItem[] = (Array.isArray(rows) ? rows : []).map((r) =>
          Array.isArray(r.cards) ? { ...r, cards: readCards(r.cards) } : r,
        );
        const shown = wanted ?? id(history[0]?.conversationId);
        // A conversation that ended on the model's failure says what the model needs.
        const last = history.filter((r) => r.role === 'assistant').at(-1)?.content ?? '';
        if (last.startsWith('⚠ agent model ') && get().modelError == null)
          set({ modelError: { message: last.slice(2), kind: null, service: 'llm' } });
        set((s) => {
          // The steps of a run going in this conversation that are stored already come with the
          // history; the live block keeps what is still going.
          const live = s.agentBusy && (s.runConversation == null || s.runConversation === shown);
          return {
            chat: [...history, ...s.chat.filter((e) => e.id < mark)],
            chatLoaded: true,
            conversationId: s.conversationId ?? shown,
            liveSteps: live ? s.liveSteps.filter((l) => l.running) : s.liveSteps,
          };
        });
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
      }
    },
    loadConversations: async () => {
      const round = ++listRound;
      try {
        const rows = await commands.agentConversations(get().conversationQuery.trim() || undefined);
        if (round !== listRound || !Array.isArray(rows)) return;
        set({ conversations: rows });
        // With none chosen yet, the newest is the one the core answers for.
        if (get().conversationId == null && rows[0] && !get().conversationQuery.trim()) set({ conversationId: rows[0].id });
      } catch {
        /* the list keeps what it shows */
      }
    },
    searchConversations: async (query) => {
      set({ conversationQuery: query });
      await get().loadConversations();
    },
    selectConversation: async (conversationId) => {
      if (conversationId === get().conversationId && get().chatLoaded) return;
      historyRound++;
      set({ conversationId, chat: [], chatLoaded: false });
      await get().loadChat();
    },
    newConversation: async () => {
      try {
        const c = await commands.agentConversationNew();
        historyRound++;
        set((s) => ({
          conversations: [c, ...s.conversations.filter((x) => x.id !== c.id)],
          conversationId: c.id,
          chat: [],
          chatLoaded: true,
        }));
        void get().loadConversations();
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
      }
    },
    renameConversation: async (cid, title) => {
      try {
        await commands.agentConversationRename(cid, title);
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
        return false;
      }
      const t = title.trim();
      set((s) => ({ conversations: s.conversations.map((c) => (c.id === cid ? { ...c, title: t } : c)) }));
      void get().loadConversations();
      return true;
    },
    deleteConversation: async (cid) => {
      try {
        await commands.agentConversationDelete(cid);
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
        return false;
      }
      const rest = get().conversations.filter((c) => c.id !== cid);
      set({ conversations: rest });
      if (get().conversationId === cid) {
        historyRound++;
        set({ conversationId: rest[0]?.id ?? null, chat: [], chatLoaded: rest.length === 0 });
        if (rest[0]) await get().loadChat();
      }
      void get().loadConversations();
      return true;
    },
    checkRunning: async () => {
      try {
        const runs = await commands.agentRunning();
        const chat = Array.isArray(runs) ? runs.find((r) => r.kind === 'chat') : undefined;
        if (chat && !get().runId) set({ runId: chat.runId, runConversation: chat.conversationId, agentBusy: true });
        if (!chat && get().runId == null && get().agentBusy && !get().agentThinking && get().liveSteps.length === 0)
          set({ agentBusy: false });
      } catch {
        /* Stop shows once the run's next event arrives */
      }
    },
    sendToAgent: async (raw) => {
      const message = raw.trim();
      if (!message || get().agentBusy) return false;
      const entry = local('user', message);
      return startRun([...get().chat, entry], () => commands.agentSend(message, get().conversationId));
    },
    editLastMessage: async (raw) => {
      const message = raw.trim();
      const { conversationId, chat } = get();
      const at = lastUserIndex(chat);
      if (!message || get().agentBusy || conversationId == null || at < 0) return false;
      return startRun([...chat.slice(0, at), local('user', message)], () => commands.agentEditLast(conversationId, message));
    },
    regenerateReply: async () => {
      const { conversationId, chat } = get();
      const at = lastUserIndex(chat);
      if (get().agentBusy || conversationId == null || at < 0) return false;
      return startRun(chat.slice(0, at + 1), () => commands.agentRegenerate(conversationId));
    },
    stopRun: async () => {
      const runId = get().runId;
      if (!runId) return;
      try {
        // False: the run had ended already; its last events say how.
        await commands.agentStop(runId);
      } catch (e) {
        get().toast(errorMessage(e), 'bad');
      }
    },
    clearChat: async () => {
      try {
        await commands.agentClear(get().conversationId);
        historyRound++;
        set({ chat: [], liveSteps: [], liveText: '' });
        void get().loadConversations();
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
      if (step.kind === 'done' || step.kind === 'error' || step.kind === 'stopped') {
        if (typeof step.runId === 'string' && step.runId.startsWith('brief-')) void get().loadBriefs();
        if (step.kind !== 'error') void get().loadProposals();
      }
      if (!isChatRun(step.runId)) return;
      const runId = step.runId as string;
      const p = step.payload;
      const cid = id((step as { conversationId?: unknown }).conversationId);
      // A run this page did not start (another tab, or before a reload) is followed as well.
      if (get().runId !== runId && step.kind !== 'done' && step.kind !== 'error' && step.kind !== 'stopped')
        set((s) => ({ runId, runConversation: cid ?? s.runConversation, agentBusy: true }));
      else if (cid != null && get().runConversation == null) set({ runConversation: cid });
      if (get().conversationId == null && cid != null) set({ conversationId: cid });
      switch (step.kind) {
        case 'thinking':
          set((s) => ({ agentBusy: true, agentThinking: true, liveSteps: stopRunning(s.liveSteps) }));
          break;
        case 'delta': {
          const t = text(field(p, 'text'));
          if (t) set((s) => ({ agentThinking: false, liveText: s.liveText + t }));
          break;
        }
        case 'tool_call': {
          const tool = text(field(p, 'tool')) ?? '?';
          set((s) => ({
            agentBusy: true,
            agentThinking: false,
            liveText: '',
            liveSteps: [
              ...s.liveSteps,
              {
                key: ++stepKey,
                tool,
                summary: `${toolLabel(tool)}…`,
                running: true,
                ...(s.liveText.trim() ? { said: s.liveText } : {}),
              },
            ],
          }));
          break;
        }
        case 'tool_result': {
          const tool = text(field(p, 'tool')) ?? '?';
          const summary = text(field(p, 'summary'));
          const detail = field(p, 'detail');
          const releases = field(p, 'releases');
          set((s) => {
            let i = s.liveSteps.length - 1;
            while (i >= 0 && !(s.liveSteps[i]!.running && s.liveSteps[i]!.tool === tool)) i--;
            if (i < 0) return {};
            const steps = [...s.liveSteps];
            steps[i] = {
              ...steps[i]!,
              summary: summary ?? steps[i]!.summary,
              detail,
              running: false,
              ...(Array.isArray(releases) ? { cards: readCards(releases) } : {}),
            };
            return { liveSteps: steps };
          });
          break;
        }
        case 'text':
          set({ agentThinking: false, modelError: null });
          conclude(text(field(p, 'text')) ?? get().liveText);
          break;
        case 'stopped': {
          const grabs = field(p, 'grabs');
          const grabbed = field(p, 'grabbed');
          const said = text(field(p, 'text')) ?? get().liveText;
          const titles = Array.isArray(grabbed) ? grabbed.filter((g): g is string => typeof g === 'string') : [];
          set((s) => ({ liveSteps: stopRunning(s.liveSteps) }));
          conclude(said, stopNote(typeof grabs === 'number' ? grabs : titles.length, titles));
          endRun();
          break;
        }
        case 'error': {
          const message = text(field(p, 'message')) || 'agent error';
          const service = text(field(p, 'service'));
          set((s) => ({ liveSteps: stopRunning(s.liveSteps) }));
          if (service === 'llm') set({ modelError: { message, kind: null, service: 'llm' } });
          // Text streamed before the failure stays above it, as the core stores it.
          const said = get().liveText.trim();
          conclude(said ? `${said}\n\n⚠ ${message}` : `⚠ ${message}`);
          endRun();
          if (service !== 'llm') get().toast(message, 'bad');
          break;
        }
        case 'done':
          endRun();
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
