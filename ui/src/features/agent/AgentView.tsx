import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { Bot, Check, ChevronRight, CircleDot, ListTodo, Power, SendHorizontal, Trash2, TriangleAlert, Wrench } from 'lucide-react';
import { store, useUi } from '../../app/store';
import { RichText } from '../../components/RichText';
import { plural } from '../../format';
import type { ChatEntry } from './commands';
import type { LiveStep } from './slice';
import { BriefsPanel } from './Briefs';
import { ProposalCard } from './Proposals';
import './agent.css';

export const SUGGESTIONS = [
  'Find Dune Part Two in the best quality under 10 GB',
  'Set up a brief: UFC numbered events, main card, 1080p, under 6 GB',
  'Why are my downloads stuck?',
  'What did you grab this week?',
] as const;

const BOX_MAX_PX = 140;

// Pretty JSON of a stored tool answer, or null when it is not JSON.
function prettyPayload(payload: string | null): string | null {
  if (payload == null) return null;
  try {
    return JSON.stringify(JSON.parse(payload), null, 1);
  } catch {
    return null;
  }
}

function Avatar({ pulsing }: { pulsing?: boolean }) {
  return (
    <div className={`agent-avatar ${pulsing ? 'pulsing' : ''}`} aria-hidden="true">
      <Bot size={15} />
    </div>
  );
}

// A line that opens onto its JSON when it has any.
function Expandable({
  className,
  role,
  icon,
  summary,
  json,
}: {
  className: string;
  role?: string;
  icon: React.ReactNode;
  summary: string;
  json: string | null;
}) {
  const [open, setOpen] = useState(false);
  const head = (
    <>
      {icon}
      <span className="step-summary" title={summary}>
        {summary}
      </span>
      {json != null && <ChevronRight size={13} className={`chev ${open ? 'open' : ''}`} />}
    </>
  );
  return (
    <div className={className} data-role={role}>
      {json != null ? (
        <button className="step-head" aria-expanded={open} onClick={() => setOpen(!open)}>
          {head}
        </button>
      ) : (
        <div className="step-head">{head}</div>
      )}
      {open && json != null && <pre className="step-json selectable">{json}</pre>}
    </div>
  );
}

function Entry({ e }: { e: ChatEntry }) {
  const content = e.content ?? '';
  if (e.role === 'user')
    return (
      <div className="msg user" data-role="user">
        <div className="bubble selectable">{content}</div>
      </div>
    );
  if (e.role === 'tool')
    return (
      <Expandable
        className="msg tool"
        role="tool"
        icon={content.startsWith('⚠') ? <TriangleAlert size={13} className="warn" /> : <Wrench size={13} />}
        summary={content || (e.toolName ?? '')}
        json={prettyPayload(e.toolPayload)}
      />
    );
  return (
    <div className={`msg assistant ${content.startsWith('⚠') ? 'failed' : ''}`} data-role="assistant">
      <Avatar />
      <div className="body selectable">
        <RichText text={content} />
      </div>
    </div>
  );
}

function StepLine({ s }: { s: LiveStep }) {
  const icon = s.running ? (
    <CircleDot size={13} className="pulse" />
  ) : s.summary.startsWith('⚠') ? (
    <TriangleAlert size={13} className="warn" />
  ) : (
    <Check size={13} className="ok" />
  );
  const json = s.detail === undefined ? null : JSON.stringify(s.detail, null, 1);
  return (
    <div data-running={s.running}>
      <Expandable className="live-step" icon={icon} summary={s.summary} json={json ?? null} />
    </div>
  );
}

function Welcome({ pick }: { pick(text: string): void }) {
  return (
    <div className="agent-welcome">
      <Avatar />
      <h3>What are we hunting?</h3>
      <p>Ask for a one-off find, or describe something to watch for on a schedule — the things episode tracking can't express.</p>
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

export function AgentView() {
  const chat = useUi((s) => s.chat);
  const loaded = useUi((s) => s.chatLoaded);
  const busy = useUi((s) => s.agentBusy);
  const thinking = useUi((s) => s.agentThinking);
  const steps = useUi((s) => s.liveSteps);
  const send = useUi((s) => s.sendToAgent);
  const clear = useUi((s) => s.clearChat);
  const setView = useUi((s) => s.setView);
  const model = useUi((s) => s.config?.agentModel ?? '');
  const disabled = useUi((s) => s.config?.agentEnabled === false);
  const proposals = useUi((s) => s.proposals);
  const [briefsOpen, setBriefsOpen] = useState(false);
  const [now, setNow] = useState(() => Math.floor(Date.now() / 1000));

  const [text, setText] = useState('');
  const box = useRef<HTMLTextAreaElement>(null);
  const conversation = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    const s = store.getState();
    s.initAgentEvents();
    // While a run goes on, the page builds its part of the conversation from the run's
    // events; reloading then would show its steps twice.
    if (!s.chatLoaded || !s.agentBusy) void s.loadChat();
    void s.loadProposals();
    void s.loadBriefs();
    box.current?.focus();
  }, []);

  // The proposals' ages move on while the view is open.
  useEffect(() => {
    setNow(Math.floor(Date.now() / 1000));
    const t = setInterval(() => setNow(Math.floor(Date.now() / 1000)), 30_000);
    return () => clearInterval(t);
  }, [proposals]);

  useEffect(() => {
    const el = conversation.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [chat, steps, thinking]);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.min(el.scrollHeight, BOX_MAX_PX)}px`;
  }, [text]);

  const canSend = text.trim() !== '' && !busy && !disabled;

  const submit = async () => {
    if (!canSend) return;
    const message = text;
    setText('');
    // A refused message comes back to the box unless something new was typed meanwhile.
    if (!(await send(message))) setText((now) => (now === '' ? message : now));
  };

  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== 'Enter' || e.shiftKey || e.nativeEvent.isComposing) return;
    e.preventDefault();
    void submit();
  };

  const pick = (s: string) => {
    setText(s);
    box.current?.focus();
  };

  const empty = loaded && chat.length === 0 && !busy && proposals.length === 0;
  const showLive = busy && (steps.length > 0 || thinking);

  return (
    <div className="agent">
      <header className="view-head">
        <h2>Agent</h2>
        {model && <span className="mono agent-model">{model}</span>}
        <div className="right">
          {chat.length > 0 && (
            <button className="btn small" onClick={() => void clear()}>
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
        <div className="agent-column">
          <div className="agent-conversation" ref={conversation}>
            {empty ? (
              <Welcome pick={pick} />
            ) : (
              <>
                {proposals.map((p) => (
                  <ProposalCard key={p.id} p={p} now={now} />
                ))}
                {chat.map((e) => (
                  <Entry key={e.id} e={e} />
                ))}
                {showLive && (
                  <div className="msg live" data-role="live" aria-busy="true">
                    <Avatar pulsing />
                    <div className="body">
                      {steps.map((s) => (
                        <StepLine key={s.key} s={s} />
                      ))}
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
              </>
            )}
          </div>
          {disabled && (
            <div className="strip agent-off" role="status">
              <Power size={14} />
              The agent is off. Turn it on in Settings → Agent to chat.
              <button className="linkish" onClick={() => setView('settings')}>
                Open Settings
              </button>
            </div>
          )}
          <div className="composer">
            <textarea
              ref={box}
              data-autofocus
              rows={1}
              value={text}
              placeholder={busy ? 'The agent is working…' : 'Ask for anything — or describe a standing brief…'}
              aria-label="Message"
              spellCheck={false}
              onChange={(e) => setText(e.target.value)}
              onKeyDown={onKey}
            />
            <button className="btn primary send" disabled={!canSend} aria-label="Send" title="Send" onClick={() => void submit()}>
              <SendHorizontal size={15} />
            </button>
          </div>
          <div className="composer-note">Grabs stay inside your size caps · new briefs ask before grabbing anything</div>
        </div>
        {briefsOpen && <BriefsPanel onClose={() => setBriefsOpen(false)} />}
      </div>
    </div>
  );
}
