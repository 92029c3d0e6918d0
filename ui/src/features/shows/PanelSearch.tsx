// Search inside the show panel: the ranked releases for one episode or a whole season, grabbed
// in one click without leaving the panel.
import { useState } from 'react';
import { Check, X } from 'lucide-react';
import { errorMessage } from '../../app/bridge';
import { useUi } from '../../app/store';
import { ReleaseBadges } from '../../components/ReleaseBadges';
import { Spinner } from '../../components/Spinner';
import { formatSize } from '../../format';
import * as commands from './commands';
import type { EpisodeSearchOutcome, Release, ShowSummary } from './commands';
import { heldSet, isHeldRelease, targetLabel, type HeldSet, type SearchTarget } from './tv';

export interface PanelSearchState {
  target: SearchTarget;
  outcome: EpisodeSearchOutcome | null;
  error: string | null;
  held: HeldSet;
}

// Runs a search for the target; only the latest one started is kept.
export function usePanelSearch(show: ShowSummary) {
  const [state, setState] = useState<PanelSearchState | null>(null);
  const run = async (target: SearchTarget) => {
    setState({ target, outcome: null, error: null, held: heldSet([]) });
    const held = commands.heldTorrents().then(heldSet, () => heldSet([]));
    try {
      const outcome = await commands.searchEpisode(show.tvmazeId, target.season, target.number);
      const h = await held;
      setState((s) => (s && s.target === target ? { ...s, outcome, held: h } : s));
    } catch (e) {
      setState((s) => (s && s.target === target ? { ...s, error: errorMessage(e) } : s));
    }
  };
  return { state, run, close: () => setState(null) };
}

type Sent = 'loading' | 'done' | 'error';

export function PanelReleases({
  show,
  state,
  onClose,
  onGrabbed,
}: {
  show: ShowSummary;
  state: PanelSearchState;
  onClose(): void;
  onGrabbed(): Promise<void>;
}) {
  const toast = useUi((s) => s.toast);
  const [sent, setSent] = useState<Record<string, Sent>>({});
  const { target, outcome, error, held } = state;
  const label = targetLabel(target);
  const releases = outcome?.releases ?? [];

  const grab = async (r: Release) => {
    const key = r.guid || r.title;
    setSent((s) => ({ ...s, [key]: 'loading' }));
    try {
      const res = await commands.grabEpisode(show.tvmazeId, target.season, target.number, r);
      setSent((s) => ({ ...s, [key]: 'done' }));
      toast(res.detail, 'ok');
    } catch (e) {
      setSent((s) => ({ ...s, [key]: 'error' }));
      toast(errorMessage(e), 'bad');
      return;
    }
    await onGrabbed();
  };

  return (
    <div className="panel-search" role="region" aria-label={`Releases for ${label}`}>
      <div className="preview-head">
        <strong>Releases for {label}</strong>
        {!outcome && !error && <Spinner size={13} />}
        <span className="grow" />
        <button className="icon-btn" aria-label="Close releases" title="Close" onClick={onClose}>
          <X size={14} />
        </button>
      </div>
      {error ? (
        <p className="error-text">{error}</p>
      ) : !outcome ? (
        <p className="quiet">Searching {label}…</p>
      ) : releases.length === 0 ? (
        <p className="quiet">No release found for {label}.</p>
      ) : (
        <ul>
          {releases.map((r) => {
            const key = r.guid || r.title;
            const isHeld = isHeldRelease(r, held);
            const st = sent[key];
            return (
              <li key={key} className={`ps-row ${r.relevant ? '' : 'weak'}`} data-panel-release={r.title} data-held={isHeld || undefined}>
                <div className="ps-main">
                  <div className="title mono" title={r.title}>
                    {r.title}
                  </div>
                  <ReleaseBadges r={r} held={isHeld} showKind={false} />
                </div>
                <span className="mono ps-num">{formatSize(r.size)}</span>
                <span className="mono ps-num" title="Seeders">
                  {r.seeders ?? '?'}s
                </span>
                <span className="ps-indexer faint" title={r.indexer ?? undefined}>
                  {r.indexer ?? '—'}
                </span>
                {st === 'done' ? (
                  <button className="btn small" disabled>
                    <Check size={13} /> Sent
                  </button>
                ) : (
                  <button
                    className="btn primary small"
                    title="Send to qBittorrent"
                    disabled={st === 'loading'}
                    onClick={() => void grab(r)}
                  >
                    {st === 'loading' && <Spinner size={12} />}
                    {isHeld ? 'Grab again' : 'Grab'}
                  </button>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
