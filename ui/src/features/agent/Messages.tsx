// The entries of a conversation: messages with their time and actions, tool steps (a search's
// releases as cards with Grab), and the live part of a run as it streams in.
import { useState, type ReactNode } from 'react';
import { Bot, Check, Copy, Pencil, RefreshCw, TriangleAlert, Wrench, CircleDot, Download, CircleStop } from 'lucide-react';
import { store, useUi } from '../../app/store';
import { RichText } from '../../components/RichText';
import { ReleaseBadges } from '../../components/ReleaseBadges';
import { ServiceError, isModelError } from '../../components/ServiceError';
import { Spinner } from '../../components/Spinner';
import { formatSize, messageTime } from '../../format';
import { cardKind, replyParts } from './chat';
import type { ReleaseCard } from './commands';
import type { ChatItem, LiveStep } from './slice';

// Pretty JSON of a stored tool answer, or null when it is not JSON.
export function prettyPayload(payload: string | null): string | null {
  if (payload == null) return null;
  try {
    return JSON.stringify(JSON.parse(payload), null, 1);
  } catch {
    return null;
  }
}

export function Avatar({ pulsing }: { pulsing?: boolean }) {
  return (
    <div className={`agent-avatar ${pulsing ? 'pulsing' : ''}`} aria-hidden="true">
      <Bot size={15} />
    </div>
  );
}

async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Pages outside a secure context have no clipboard API: copy through a selection.
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    const ok = document.execCommand('copy');
    area.remove();
    if (!ok) throw new Error('the clipboard is not available here');
  }
}

function CopyButton({ text }: { text: string }) {
  const [done, setDone] = useState(false);
  const copy = () =>
    copyText(text).then(
      () => {
        setDone(true);
        setTimeout(() => setDone(false), 1500);
      },
      (e: unknown) => store.getState().toast(e instanceof Error ? e.message : String(e), 'bad'),
    );
  return (
    <button className="msg-act" aria-label={done ? 'Copied' : 'Copy'} title="Copy" onClick={() => void copy()}>
      {done ? <Check size={12} /> : <Copy size={12} />}
    </button>
  );
}

function MessageFoot({ ts, now, children }: { ts: number; now: number; children?: ReactNode }) {
  return (
    <div className="msg-foot">
      <time dateTime={new Date(ts * 1000).toISOString()}>{messageTime(ts, now * 1000)}</time>
      {children}
    </div>
  );
}

// One release a search step found, with Grab through the Search screen's road.
function Card({ card }: { card: ReleaseCard }) {
  const state = useUi((s) => s.grabState[card.title]);
  const askGrab = useUi((s) => s.askGrab);
  const grab = () =>
    void askGrab(
      {
        guid: null,
        title: card.title,
        size: card.size,
        indexer: card.indexer,
        infoUrl: null,
        downloadUrl: card.downloadUrl,
        magnetUrl: card.magnetUrl,
        infoHash: card.infoHash,
        seeders: card.seeders,
        leechers: null,
        publishDate: null,
        age: null,
        parsed: {
          resolution: card.resolution,
          source: card.source,
          codec: card.codec,
          audio: null,
          hdr: null,
          group: null,
          season: null,
          episode: null,
          year: null,
          proper: false,
          seasonPack: card.seasonPack,
          cleanTitle: card.title,
        },
        score: 0,
        dupeCount: 1,
        alsoOn: [],
        kind: cardKind(card),
        relevant: true,
      },
      card.alreadyHave,
    );
  const canGrab = card.magnetUrl != null || card.downloadUrl != null;
  return (
    <li className="rel-card">
      <div className="rel-title mono selectable" title={card.title}>
        {card.title}
      </div>
      <div className="rel-facts">
        <ReleaseBadges
          r={{ parsed: { resolution: card.resolution, source: card.source, codec: card.codec }, dupeCount: 1, alsoOn: [] }}
          held={card.alreadyHave}
          showKind={false}
        />
        <span className="rel-meta">
          {formatSize(card.size)} · {card.seeders ?? '?'} seeders{card.indexer ? ` · ${card.indexer}` : ''}
        </span>
        <button
          className={`btn small rel-grab ${state === 'done' ? 'done' : ''}`}
          disabled={!canGrab || state === 'loading' || state === 'done'}
          title={canGrab ? undefined : 'This release has no link to send'}
          aria-label={`Grab ${card.title}`}
          onClick={grab}
        >
          {state === 'loading' ? <Spinner size={12} /> : state === 'done' ? <Check size={12} /> : <Download size={12} />}
          {state === 'done' ? 'Sent' : 'Grab'}
        </button>
      </div>
    </li>
  );
}

export function Cards({ cards }: { cards: ReleaseCard[] }) {
  if (cards.length === 0) return null;
  return (
    <ul className="rel-cards" aria-label="Releases found">
      {cards.map((c) => (
        <Card key={c.id} card={c} />
      ))}
    </ul>
  );
}

// A tool step: its summary on one line, a search's releases as cards, the raw answer behind
// "details".
function Step({ icon, summary, json, cards }: { icon: ReactNode; summary: string; json: string | null; cards?: ReleaseCard[] | null }) {
  return (
    <>
      <div className="step-head">
        {icon}
        <span className="step-summary" title={summary}>
          {summary}
        </span>
      </div>
      {cards && <Cards cards={cards} />}
      {json != null && (
        <details className="step-details">
          <summary>details</summary>
          <pre className="step-json selectable">{json}</pre>
        </details>
      )}
    </>
  );
}

function stepIcon(summary: string, running = false) {
  if (running) return <CircleDot size={13} className="pulse" />;
  return summary.startsWith('⚠') ? <TriangleAlert size={13} className="warn" /> : <Check size={13} className="ok" />;
}

export function StepLine({ s }: { s: LiveStep }) {
  const json = s.detail === undefined ? null : JSON.stringify(s.detail, null, 1);
  return (
    <>
      {s.said && (
        <div className="said">
          <RichText text={s.said} />
        </div>
      )}
      <div className="live-step" data-running={s.running}>
        <Step icon={stepIcon(s.summary, s.running)} summary={s.summary} json={json ?? null} cards={s.cards} />
      </div>
    </>
  );
}

export interface EntryActions {
  // The last user message can be edited, the last reply answered again.
  editable: boolean;
  regenerable: boolean;
  onEdit(): void;
  onRegenerate(): void;
}

export function Entry({ e, now, actions }: { e: ChatItem; now: number; actions?: EntryActions }) {
  const content = e.content ?? '';
  if (e.role === 'user')
    return (
      <div className="msg user" data-role="user">
        <div className="user-col">
          <div className="bubble selectable">{content}</div>
          <MessageFoot ts={e.ts} now={now}>
            <CopyButton text={content} />
            {actions?.editable && (
              <button className="msg-act" aria-label="Edit message" title="Edit and resend" onClick={actions.onEdit}>
                <Pencil size={12} />
              </button>
            )}
          </MessageFoot>
        </div>
      </div>
    );
  if (e.role === 'tool')
    return (
      <div className="msg tool" data-role="tool">
        <Step
          icon={content.startsWith('⚠') ? <TriangleAlert size={13} className="warn" /> : <Wrench size={13} />}
          summary={content || (e.toolName ?? '')}
          json={prettyPayload(e.toolPayload)}
          cards={e.cards}
        />
      </div>
    );
  const parts = e.note ? { said: content, note: e.note, failure: null } : replyParts(content);
  const failed = parts.failure != null;
  return (
    <div className={`msg assistant ${failed ? 'failed' : ''}`} data-role="assistant">
      <Avatar />
      <div className="body">
        <div className="selectable msg-text">
          {parts.said && <RichText text={parts.said} />}
          {parts.failure != null &&
            (isModelError(parts.failure) ? (
              <ServiceError error={parts.failure} service={null} />
            ) : (
              <div className="msg-failure">
                <RichText text={`⚠ ${parts.failure}`} />
              </div>
            ))}
        </div>
        {parts.note && (
          <div className="stop-note" role="note">
            <CircleStop size={12} />
            {parts.note}
          </div>
        )}
        <MessageFoot ts={e.ts} now={now}>
          <CopyButton text={content} />
          {actions?.regenerable && (
            <button className="msg-act" aria-label="Regenerate reply" title="Answer again" onClick={actions.onRegenerate}>
              <RefreshCw size={12} />
            </button>
          )}
        </MessageFoot>
      </div>
    </div>
  );
}
