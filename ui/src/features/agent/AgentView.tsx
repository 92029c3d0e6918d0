import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { CircleStop, ListTodo, Power, SendHorizontal, Settings2, Trash2 } from 'lucide-react';
import { store, useUi } from '../../app/store';
import { AskDialog } from '../../components/AskDialog';
import { GrabConfirm } from '../../components/GrabConfirm';
import { RichText } from '../../components/RichText';
import { describeModelError } from '../../app/serviceError';
import { plural } from '../../format';
import { BriefsPanel } from './Briefs';
import { agentNeed, type AgentNeed } from './chat';
import { Conversations } from './Conversations';
import { Avatar, Entry, StepLine } from './Messages';
import { ProposalCard } from './Proposals';
import './agent.css';

export const SUGGESTIONS = [
  'Find Dune Part Two in the best quality under 10 GB',
  'Set up a brief: UFC numbered events, main card, 1080p, under 6 GB',
  'Why are my downloads stuck?',
  'What did you grab this week?',
] as const;

const BOX_MAX_PX = 140;
const nowSeconds = () => Math.floor(Date.now() / 1000);

// What the agent needs before it can answer, with the way to Settings → Agent.
function Needs({ need }: { need: Exclude<AgentNeed, null> }) {
  const open = useUi((s) => s.openAgentSettings);
  const config = useUi((s) => s.config);
  const modelError = useUi((s) => s.modelError);
  let text: string;
  let hint: string | null = null;
  if (need === 'disabled') text = 'The agent is switched off.';
  else if (need === 'no-endpoint') {
    text = 'The agent needs a model to talk to: set its OpenAI-compatible endpoint.';
    hint = 'Ollama on this computer works out of the box; "Test agent" lists the models it offers.';
  } else {
    const f = describeModelError(modelError?.message ?? '', config ? { baseUrl: config.agentBaseUrl, model: config.agentModel } : null);
    text = f.title;
    hint = f.hint;
  }
  return (
    <div className="agent-needs" role="status">
      <p className="needs-title">{text}</p>
      {hint && <p className="needs-hint">{hint}</p>}
      <button className="btn small" onClick={open}>
        <Settings2 size={13} />
        Open Settings → Agent
      </button>
    </div>
  );
}

function Welcome({ pick, need }: { pick(text: string): void; need: AgentNeed }) {
  return (
    <div className="agent-welcome">
      <Avatar />
      <h3>What are we hunting?</h3>
      <p>Ask for a one-off find, or describe something to watch for on a schedule — the things episode tracking can't express.</p>
      {need && need !== 'disabled' && <Needs need={need} />}
      <div className="suggestions">
        {SUGGESTIONS.map((s) => (
          <button key={s} className="suggestion" onClick={() => pick(s)}>
            {s}
          </button>
        ))}
      </div>
    </div>
  );
}

type Ask = 'clear' | null;

export function AgentView() {
  const chat = useUi((s) => s.chat);
  const loaded = useUi((s) => s.chatLoaded);
  const busy = useUi((s) => s.agentBusy);
  const thinking = useUi((s) => s.agentThinking);
  const steps = useUi((s) => s.liveSteps);
  const liveText = useUi((s) => s.liveText);
  const runId = useUi((s) => s.runId);
  const runConversation = useUi((s) => s.runConversation);
  const conversationId = useUi((s) => s.conversationId);
  const send = useUi((s) => s.sendToAgent);
  const editLast = useUi((s) => s.editLastMessage);
  const regenerate = useUi((s) => s.regenerateReply);
  const stop = useUi((s) => s.stopRun);
  const clear = useUi((s) => s.clearChat);
  const setView = useUi((s) => s.setView);
  const config = useUi((s) => s.config);
  const modelError = useUi((s) => s.modelError);
  const model = config?.agentModel ?? '';
  const disabled = config?.agentEnabled === false;
  const proposals = useUi((s) => s.proposals);
  const [briefsOpen, setBriefsOpen] = useState(false);
  const [now, setNow] = useState(nowSeconds);
  const [ask, setAsk] = useState<Ask>(null);
  // Editing the last message: its text goes back into the box and Send resends it.
  const [editing, setEditing] = useState(false);

  const [text, setText] = useState('');
  const box = useRef<HTMLTextAreaElement>(null);
  const conversation = useRef<HTMLDivElement>(null);
  const bottom = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    const s = store.getState();
    s.initAgentEvents();
    // While a run goes on, the page builds its part of the conversation from the run's
    // events; the history then leaves out what the live block shows.
    void s.loadConversations();
    if (!s.chatLoaded || !s.agentBusy) void s.loadChat();
    void s.checkRunning();
    // A card's Grab asks first when qBittorrent has the release by now.
    void s.refreshHeld();
    void s.loadProposals();
    void s.loadBriefs();
    box.current?.focus();
  }, []);

  // Times and the proposals' ages move on while the view is open.
  useEffect(() => {
    setNow(nowSeconds());
    const t = setInterval(() => setNow(nowSeconds()), 30_000);
    return () => clearInterval(t);
  }, [proposals, chat]);

  // Toasts sit above the message box, never on it.
  useLayoutEffect(() => {
    const el = bottom.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const root = document.documentElement;
    const place = () => root.style.setProperty('--toast-bottom', `${Math.ceil(el.getBoundingClientRect().height) + 18}px`);
    place();
    const ro = new ResizeObserver(place);
    ro.observe(el);
    return () => {
      ro.disconnect();
      root.style.removeProperty('--toast-bottom');
    };
  }, []);

  useEffect(() => {
    const el = conversation.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [chat, steps, thinking, liveText]);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.min(el.scrollHeight, BOX_MAX_PX)}px`;
  }, [text]);

  // A run of the shown conversation: its live part shows here and Stop replaces Send.
  const runHere = busy && (runConversation == null || conversationId == null || runConversation === conversationId);
  const canStop = runId != null && runHere;
  const canSend = text.trim() !== '' && !busy && !disabled;

  const submit = async () => {
    if (!canSend) return;
    const message = text;
    setText('');
    const ok = editing ? await editLast(message) : await send(message);
    if (ok) setEditing(false);
    // A refused message comes back to the box unless something new was typed meanwhile.
    else setText((now) => (now === '' ? message : now));
  };

  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== 'Enter' || e.shiftKey || e.nativeEvent.isComposing) return;
    e.preventDefault();
    void submit();
  };

  // Esc stops the run, from the box or anywhere on the screen outside a dialog (a dialog's own
  // Esc closes it first); while editing it gives up the edit.
  const escape = useRef<() => boolean>(() => false);
  escape.current = () => {
    if (canStop) {
      void stop();
      return true;
    }
    if (editing) {
      setEditing(false);
      setText('');
      return true;
    }
    return false;
  };
  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      if (document.querySelector('[aria-modal="true"]')) return;
      const t = e.target instanceof Element ? e.target : null;
      if (t && t !== document.body && !t.closest('.agent')) return;
      if (escape.current()) e.preventDefault();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  const pick = (s: string) => {
    setText(s);
    box.current?.focus();
  };

  const lastIndex = (role: string) => chat.reduce((at, e, i) => (e.role === role ? i : at), -1);
  const lastUser = lastIndex('user');
  const lastReply = lastIndex('assistant');
  const startEdit = () => {
    const e = chat[lastUser];
    if (!e) return;
    setEditing(true);
    setText(e.content ?? '');
    box.current?.focus();
  };

  const need = agentNeed(config, modelError?.message ?? null);
  const empty = loaded && chat.length === 0 && !runHere && proposals.length === 0;
  const showLive = runHere && (steps.length > 0 || thinking || liveText !== '');
  const working = busy ? (runHere ? 'The agent is working…' : 'The agent is working in another conversation…') : null;

  return (
    <div className="agent">
      <header className="view-head">
        <h2>Agent</h2>
        {model && <span className="mono agent-model">{model}</span>}
        <div className="right">
          {chat.length > 0 && (
            <button className="btn small" disabled={runHere} onClick={() => setAsk('clear')}>
              <Trash2 size={13} />
              Clear conversation
            </button>
          )}
          <button
            className={`btn small briefs-toggle ${briefsOpen ? 'on' : ''}`}
            title="Standing briefs"
            aria-pressed={briefsOpen}
            onClick={() => setBriefsOpen(!briefsOpen)}
          >
            <ListTodo size={13} />
            Briefs
            {proposals.length > 0 && (
              <>
                <span className="count-badge" aria-hidden="true">
                  {proposals.length}
                </span>
                <span className="sr-only">, {plural(proposals.length, 'proposal', 'proposals')} waiting</span>
              </>
            )}
          </button>
        </div>
      </header>
      <div className="agent-body">
        <Conversations now={now} />
        <div className="agent-column">
          <div className="agent-conversation" ref={conversation} tabIndex={0} role="region" aria-label="Conversation">
            {empty ? (
              <Welcome pick={pick} need={need} />
            ) : (
              <>
                {proposals.length > 0 && (
                  <section className="inbox" aria-label="Proposals">
                    {proposals.map((p) => (
                      <ProposalCard key={p.id} p={p} now={now} />
                    ))}
                  </section>
                )}
                {chat.map((e, i) => (
                  <Entry
                    key={e.id}
                    e={e}
                    now={now}
                    actions={{
                      editable: i === lastUser && !busy && !disabled,
                      regenerable: i === lastReply && i > lastUser && lastUser >= 0 && !busy && !disabled,
                      onEdit: startEdit,
                      onRegenerate: () => void regenerate(),
                    }}
                  />
                ))}
                {showLive && (
                  <div className="msg live" data-role="live" aria-busy="true">
                    <Avatar pulsing />
                    <div className="body">
                      {steps.map((s) => (
                        <StepLine key={s.key} s={s} />
                      ))}
                      {liveText && (
                        <div className="streaming selectable" data-role="streaming">
                          <RichText text={liveText} />
                        </div>
                      )}
                      {thinking && (
                        <div className="thinking" aria-label="Thinking">
                          <i />
                          <i />
                          <i />
                        </div>
                      )}
                    </div>
                  </div>
                )}
                {need && need !== 'disabled' && !busy && <Needs need={need} />}
              </>
            )}
          </div>
          <div ref={bottom} className="agent-bottom">
            {disabled && (
              <div className="strip agent-off" role="status">
                <Power size={14} />
                The agent is off. Turn it on in Settings → Agent to chat.
                <button className="linkish" onClick={() => setView('settings')}>
                  Open Settings
                </button>
              </div>
            )}
            {editing && (
              <div className="editing-note" role="status">
                Editing your last message — Send replaces it and answers again.
                <button
                  className="linkish"
                  onClick={() => {
                    setEditing(false);
                    setText('');
                  }}
                >
                  Cancel
                </button>
              </div>
            )}
            <div className="composer">
              <textarea
                ref={box}
                data-autofocus
                rows={1}
                value={text}
                placeholder={working ?? 'Ask for anything — or describe a standing brief…'}
                aria-label="Message"
                spellCheck={false}
                onChange={(e) => setText(e.target.value)}
                onKeyDown={onKey}
              />
              {canStop ? (
                <button className="btn stop" aria-label="Stop" title="Stop (Esc)" onClick={() => void stop()}>
                  <CircleStop size={15} />
                </button>
              ) : (
                <button className="btn primary send" disabled={!canSend} aria-label="Send" title="Send" onClick={() => void submit()}>
                  <SendHorizontal size={15} />
                </button>
              )}
            </div>
            <div className="composer-note">Grabs stay inside your size caps · new briefs ask before grabbing anything</div>
          </div>
        </div>
        {briefsOpen && <BriefsPanel onClose={() => setBriefsOpen(false)} />}
      </div>
      {ask === 'clear' && (
        <AskDialog titleId="chat-clear-title" title="Clear this conversation?" onCancel={() => setAsk(null)}>
          <p>Its messages will be deleted; the conversation stays in the list.</p>
          <div className="ask-actions">
            <button className="btn" data-autofocus onClick={() => setAsk(null)}>
              Cancel
            </button>
            <button
              className="btn danger"
              onClick={() => {
                setAsk(null);
                void clear();
              }}
            >
              Clear
            </button>
          </div>
        </AskDialog>
      )}
      <GrabConfirm />
    </div>
  );
}
