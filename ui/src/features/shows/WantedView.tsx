// Every aired episode still wanted, oldest first, with a search per row and for all shown.
import { useEffect, useState } from 'react';
import { Search as SearchIcon } from 'lucide-react';
import { useUi } from '../../app/store';
import { Spinner } from '../../components/Spinner';
import type { WantedEntry } from './commands';
import { episodeCode } from './rules';
import { searchingText, wantedResultText, wantedShows } from './tv';

function Row({ w, busy, onSearch }: { w: WantedEntry; busy: boolean; onSearch(): void }) {
  const result = useUi((s) => s.wantedResults[w.tvmazeEpId]);
  const code = episodeCode(w.season, w.number);
  return (
    <li className="wanted-row" data-wanted={`${w.showName} ${code}`} data-result={result?.kind}>
      <span className="w-show">{w.showName}</span>
      <span className="mono w-code">{code}</span>
      <span className="w-title" title={w.title ?? undefined}>
        {w.title || '—'}
      </span>
      <span className="mono faint w-date">{w.airstamp.slice(0, 10)}</span>
      <span className={`w-result ${result?.kind ?? ''}`} aria-live="polite">
        {result?.kind === 'searching' && <Spinner size={12} />}
        {result && wantedResultText(result)}
      </span>
      <button className="btn small" disabled={busy} onClick={onSearch}>
        <SearchIcon size={12} /> Search now
      </button>
    </li>
  );
}

export function WantedView() {
  const wanted = useUi((s) => s.wanted);
  const run = useUi((s) => s.wantedRun);
  const loadWanted = useUi((s) => s.loadWanted);
  const searchWanted = useUi((s) => s.searchWanted);
  const results = useUi((s) => s.wantedResults);
  const [showId, setShowId] = useState<number | 'all'>('all');

  useEffect(() => {
    void loadWanted();
  }, [loadWanted]);

  if (wanted == null)
    return (
      <div className="quiet center">
        <Spinner />
      </div>
    );
  const choices = wantedShows(wanted);
  const filter = showId !== 'all' && choices.some((c) => c.showId === showId) ? showId : 'all';
  const shown = filter === 'all' ? wanted : wanted.filter((w) => w.showId === filter);
  // What was grabbed from this list already is not searched again.
  const searchable = shown.filter((w) => results[w.tvmazeEpId]?.kind !== 'grabbed');
  return (
    <section className="wanted-view" aria-label="Wanted">
      <div className="wanted-head">
        <div className="fc-row">
          <label htmlFor="wanted-show">Show</label>
          <select id="wanted-show" value={String(filter)} onChange={(e) => setShowId(e.target.value === 'all' ? 'all' : Number(e.target.value))}>
            <option value="all">All shows ({wanted.length})</option>
            {choices.map((c) => (
              <option key={c.showId} value={c.showId}>
                {c.showName} ({c.count})
              </option>
            ))}
          </select>
        </div>
        <span className="grow" />
        {run && (
          <span className="w-progress" role="status">
            <Spinner size={13} /> {searchingText(run.done, run.total)}
          </span>
        )}
        <button
          className="btn primary small"
          disabled={run != null || searchable.length === 0}
          onClick={() => void searchWanted(searchable.map((w) => w.tvmazeEpId))}
        >
          <SearchIcon size={13} /> Search all shown
        </button>
      </div>
      {shown.length === 0 ? (
        <p className="quiet">No aired episode is wanted right now.</p>
      ) : (
        <ul className="wanted-list">
          {shown.map((w) => (
            <Row key={w.tvmazeEpId} w={w} busy={run != null} onSearch={() => void searchWanted([w.tvmazeEpId])} />
          ))}
        </ul>
      )}
    </section>
  );
}
