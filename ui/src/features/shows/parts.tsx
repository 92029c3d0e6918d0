// Small pieces the Shows screen's views share: poster, status badge, state mark and legend.
import { useState } from 'react';
import { Tv } from 'lucide-react';
import { isHttpUrl } from '../../app/commands';
import { showStatus } from '../../format';
import type { EpisodeState } from './commands';
import { STATE_LABELS } from './rules';

// A poster from TVmaze's image host. The image stays hidden over the placeholder until it has
// loaded, and a failed load leaves the placeholder alone: no broken-image flash when offline.
export function Poster({ url, className, lazy }: { url: string | null; className?: string; lazy?: boolean }) {
  const [failed, setFailed] = useState<string | null>(null);
  const [loaded, setLoaded] = useState<string | null>(null);
  const usable = url != null && isHttpUrl(url) && failed !== url;
  const shown = usable && loaded === url;
  return (
    <div className={`poster ${className ?? ''}`}>
      {!shown && (
        <div className="poster-ph" data-poster-placeholder>
          <Tv size={22} />
        </div>
      )}
      {usable && (
        <img
          src={url}
          alt=""
          className={shown ? '' : 'loading'}
          loading={lazy ? 'lazy' : undefined}
          onLoad={() => setLoaded(url)}
          onError={() => setFailed(url)}
        />
      )}
    </div>
  );
}

export function StatusBadge({ status }: { status: string }) {
  const text = showStatus(status);
  const tone = { Airing: 'airing', Ended: 'ended', TBD: 'tbd', Upcoming: 'upcoming' }[text] ?? '';
  return <span className={`status-badge ${tone}`}>{text}</span>;
}

// The state's mark: each state has a shape of its own besides its colour.
export function StateMark({ state, title }: { state: EpisodeState; title?: string }) {
  return <span className={`dot st-${state}`} title={title ?? STATE_LABELS[state]} role="img" aria-label={STATE_LABELS[state] ?? state} />;
}

const LEGEND: EpisodeState[] = ['downloaded', 'grabbed', 'wanted', 'upcoming', 'ignored'];

export function StateLegend() {
  return (
    <ul className="state-legend" aria-label="Episode states">
      {LEGEND.map((s) => (
        <li key={s}>
          <span className={`dot st-${s}`} aria-hidden />
          {STATE_LABELS[s]}
        </li>
      ))}
    </ul>
  );
}
