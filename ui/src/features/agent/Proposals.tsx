import { useState } from 'react';
import { Inbox } from 'lucide-react';
import { useUi } from '../../app/store';
import { Spinner } from '../../components/Spinner';
import { formatSize, relativeTime } from '../../format';
import type { Proposal } from './commands';

// One pending proposal: what it offers and why, with a one-click grab.
export function ProposalCard({ p, now }: { p: Proposal; now: number }) {
  const resolve = useUi((s) => s.resolveProposal);
  const [pending, setPending] = useState<'grab' | 'skip' | null>(null);
  const r = p.result ?? {};
  const title = typeof r.title === 'string' ? r.title : '?';
  const badges = [r.resolution, r.source, r.codec].filter((b): b is string => typeof b === 'string' && b !== '');

  const act = async (approve: boolean) => {
    setPending(approve ? 'grab' : 'skip');
    // On success the card leaves the inbox; on failure it can be tried again.
    if (!(await resolve(p.id, approve))) setPending(null);
  };

  return (
    <div className="proposal" data-proposal={p.id} aria-label={`Proposal: ${title}`} role="group">
      <div className="proposal-head">
        <Inbox size={13} />
        <span>
          Proposal
          {p.briefName != null && ` · ${p.briefName}`}
        </span>
        <span className="when">{relativeTime(now - p.lastSeen)}</span>
      </div>
      <div className="proposal-title mono selectable" title={title}>
        {title}
      </div>
      {badges.length > 0 && (
        <div className="badges">
          {badges.map((b) => (
            <span key={b} className="badge">
              {b}
            </span>
          ))}
        </div>
      )}
      <div className="proposal-facts mono">
        {formatSize(r.size)} · {typeof r.seeders === 'number' ? r.seeders : '?'} seeders
        {r.indexer ? ` · ${r.indexer}` : ''}
      </div>
      {p.reason && <div className="proposal-reason selectable">“{p.reason}”</div>}
      <div className="proposal-acts">
        <button className="btn primary small" disabled={pending != null} onClick={() => void act(true)}>
          {pending === 'grab' && <Spinner size={12} />}
          Grab it
        </button>
        <button className="btn small" disabled={pending != null} onClick={() => void act(false)}>
          {pending === 'skip' && <Spinner size={12} />}
          Skip
        </button>
      </div>
    </div>
  );
}
