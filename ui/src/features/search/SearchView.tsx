import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { Check, CircleX, ExternalLink, Radar, Search as SearchIcon, SearchX, X } from 'lucide-react';
import { ExtLink } from '../../components/ExtLink';
import { Segmented } from '../../components/Segmented';
import { Spinner } from '../../components/Spinner';
import { formatAge, formatSize, plural, shortIndexerName, swarmHealth } from '../../format';
import { useUi } from '../../app/store';
import {
  FILTER_CHOICES,
  releaseKey,
  visibleReleases,
  type FilterGroup,
  type GrabState,
  type Kind,
  type SortKey,
} from './slice';
import type { IndexerOutcome, RankedRelease } from './commands';
import { ServiceError } from '../../components/ServiceError';

const KINDS = [
  ['all', 'All'],
  ['movies', 'Movies'],
  ['tv', 'TV'],
] as const satisfies readonly (readonly [Kind, string])[];

const SORTS = [
  ['score', 'Best'],
  ['seeders', 'Seeds'],
  ['size', 'Size'],
  ['age', 'Newest'],
] as const satisfies readonly (readonly [SortKey, string])[];

const ROW_H = 60;
const OVERSCAN = 6;

function SearchBar({ autoFocus }: { autoFocus?: boolean }) {
  const query = useUi((s) => s.query);
  const setQuery = useUi((s) => s.setQuery);
  const runSearch = useUi((s) => s.runSearch);
  const searching = useUi((s) => s.searching);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === 'k') {
        e.preventDefault();
        input.current?.focus();
        input.current?.select();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  return (
    <div className="searchbar">
      <div className="search-box">
        <SearchIcon size={17} />
        <input
          ref={input}
          autoFocus={autoFocus}
          value={query}
          placeholder="Search movies and TV shows…   (Ctrl+K)"
          aria-label="Search"
          spellCheck={false}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void runSearch();
          }}
        />
        {query !== '' && (
          <button
            className="icon-btn clear"
            aria-label="Clear"
            title="Clear"
            onClick={() => {
              setQuery('');
              input.current?.focus();
            }}
          >
            <X size={15} />
          </button>
        )}
      </div>
      <button className="btn primary" onClick={() => void runSearch()}>
        {searching ? <Spinner /> : null}
        Search
      </button>
    </div>
  );
}

function KindSwitch() {
  const kind = useUi((s) => s.kind);
  const setKind = useUi((s) => s.setKind);
  return <Segmented label="Kind" value={kind} options={KINDS} onChange={setKind} />;
}

function indexerTip(ix: IndexerOutcome): string {
  if (ix.ok) {
    const tip = `${ix.name}: ${ix.count} results in ${(ix.elapsedMs / 1000).toFixed(1)}s`;
    return ix.detail ? `${tip} — ${ix.detail}` : tip;
  }
  if (ix.timedOut)
    return `${ix.name} gave up after ${Math.round(ix.elapsedMs / 1000)}s — slow indexer, results may return on a retry`;
  return `${ix.name} returned an error`;
}

function IndexerChip({ ix }: { ix: IndexerOutcome }) {
  const tail = ix.ok ? ` ${ix.count}` : ix.timedOut ? ' · timed out' : ' · error';
  return (
    <span className={`ix-chip ${ix.ok ? '' : 'failed'}`} title={indexerTip(ix)} data-indexer={ix.name}>
      {shortIndexerName(ix.name)}
      {tail}
    </span>
  );
}

function kindLabel(kind: string): string {
  return kind === 'tv' ? 'TV' : kind === 'movie' ? 'Movie' : 'Other';
}

function Badges({ r }: { r: RankedRelease }) {
  const p = r.parsed;
  return (
    <div className="badges">
      <span className="badge kind">{kindLabel(r.kind)}</span>
      {p?.resolution && <span className="badge res">{p.resolution}</span>}
      {p?.source && <span className="badge">{p.source}</span>}
      {p?.codec && <span className="badge">{p.codec}</span>}
      {p?.audio && <span className="badge">{p.audio}</span>}
      {p?.hdr && <span className="badge hdr">{p.hdr}</span>}
      {p?.seasonPack && p.season != null && (
        <span className="badge">S{String(p.season).padStart(2, '0')} pack</span>
      )}
      {p?.proper && <span className="badge proper">PROPER</span>}
      {r.dupeCount > 1 && (
        <span className="badge" title={r.alsoOn.length ? `Also on: ${r.alsoOn.join(', ')}` : undefined}>
          ×{r.dupeCount} sources
        </span>
      )}
    </div>
  );
}

function GrabButton({ state, onGrab }: { state: GrabState | undefined; onGrab(): void }) {
  if (state === 'loading')
    return (
      <button className="btn primary small" title="Send to qBittorrent" disabled>
        <Spinner size={13} />
      </button>
    );
  if (state === 'done')
    return (
      <button className="btn small" title="Send to qBittorrent" disabled>
        <Check size={13} /> Sent
      </button>
    );
  return (
    <button className="btn primary small" title="Send to qBittorrent" onClick={onGrab}>
      Grab
    </button>
  );
}

const ReleaseRow = memo(function ReleaseRow({
  r,
  top,
  state,
  now,
  onGrab,
}: {
  r: RankedRelease;
  top: number;
  state: GrabState | undefined;
  now: number;
  onGrab(r: RankedRelease): void;
}) {
  const health = swarmHealth(r.seeders);
  return (
    <div className={`row ${r.relevant ? '' : 'weak'}`} style={{ top }} data-release={r.title} role="listitem">
      <div style={{ minWidth: 0 }}>
        <div className="title" title={r.title}>
          {r.title}
        </div>
        <Badges r={r} />
      </div>
      <div className="cell num">{formatSize(r.size)}</div>
      <div className="seeds" title={`Swarm: ${health}`}>
        <span className={`dot swarm-${health}`} />
        {r.seeders ?? '?'} <small>{r.leechers ?? '?'}</small>
      </div>
      <div className="cell" title={r.indexer ?? undefined}>
        {r.indexer || '—'}
      </div>
      <div className="cell num">{formatAge(r.publishDate, r.age, now)}</div>
      <div className="actions">
        {r.infoUrl && (
          <ExtLink href={r.infoUrl} title="Open on indexer" className="icon-btn open-link">
            <ExternalLink size={14} />
          </ExtLink>
        )}
        <GrabButton state={state} onGrab={() => onGrab(r)} />
      </div>
    </div>
  );
});

function ReleaseList({ releases }: { releases: RankedRelease[] }) {
  const box = useRef<HTMLDivElement>(null);
  // The first visible row: scrolling within a row changes nothing on screen.
  const [topRow, setTopRow] = useState(0);
  const [height, setHeight] = useState(800);
  const grabState = useUi((s) => s.grabState);
  const grab = useUi((s) => s.grab);
  const now = useMemo(() => Date.now(), [releases]);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    setHeight(el.clientHeight || 800);
    const ro = new ResizeObserver(() => setHeight(el.clientHeight || 800));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  useEffect(() => {
    if (box.current) box.current.scrollTop = 0;
    setTopRow(0);
  }, [releases]);

  const first = Math.max(0, topRow - OVERSCAN);
  const last = Math.min(releases.length, topRow + Math.ceil(height / ROW_H) + 1 + OVERSCAN);
  const rows = [];
  for (let i = first; i < last; i++) {
    const r = releases[i]!;
    const key = releaseKey(r);
    rows.push(<ReleaseRow key={key} r={r} top={i * ROW_H} state={grabState[key]} now={now} onGrab={grab} />);
  }
  return (
    <div className="list" ref={box} role="list" onScroll={(e) => setTopRow(Math.floor(e.currentTarget.scrollTop / ROW_H))}>
      <div style={{ height: releases.length * ROW_H, position: 'relative' }}>{rows}</div>
    </div>
  );
}

function Placeholders() {
  return (
    <div className="list" aria-busy="true" data-placeholders>
      {Array.from({ length: 9 }, (_, i) => (
        <div key={i} className="row placeholder" style={{ top: i * ROW_H }}>
          <div>
            <div className="ph" style={{ width: `${55 + ((i * 17) % 35)}%` }} />
            <div className="ph" style={{ width: 140, height: 10, marginTop: 8 }} />
          </div>
          <div className="ph" />
          <div className="ph" />
          <div className="ph" />
          <div className="ph" />
          <div className="ph" style={{ height: 26 }} />
        </div>
      ))}
    </div>
  );
}

function FilterRow({ filteredOut }: { filteredOut: number }) {
  const filters = useUi((s) => s.filters);
  const setFilter = useUi((s) => s.setFilter);
  return (
    <div className="filter-row">
      <KindSwitch />
      {(Object.keys(FILTER_CHOICES) as FilterGroup[]).map((g) => (
        <div key={g} className="filter-group" role="group" aria-label={g}>
          {FILTER_CHOICES[g].map((v) => (
            <button
              key={v}
              className={`chip ${filters[g] === v ? 'on' : ''}`}
              aria-pressed={filters[g] === v}
              onClick={() => setFilter(g, v)}
            >
              {v}
            </button>
          ))}
        </div>
      ))}
      {filteredOut > 0 && <span className="filtered-out">{filteredOut} filtered out</span>}
    </div>
  );
}

function Results() {
  const results = useUi((s) => s.results);
  const searching = useUi((s) => s.searching);
  const searchError = useUi((s) => s.searchError);
  const showHidden = useUi((s) => s.showHidden);
  const setShowHidden = useUi((s) => s.setShowHidden);
  const filters = useUi((s) => s.filters);
  const sort = useUi((s) => s.sort);
  const setSort = useUi((s) => s.setSort);

  const visible = useMemo(
    () => visibleReleases(results?.releases ?? [], { showHidden, filters, sort }),
    [results, showHidden, filters, sort],
  );
  const total = results?.releases.length ?? 0;
  const folded = results ? results.totalBeforeDedupe - total : 0;

  let body;
  if (searching) body = <Placeholders />;
  else if (searchError)
    body = (
      <div className="empty">
        <CircleX size={30} color="var(--bad)" />
        <h3>Search failed</h3>
        <ServiceError error={searchError} service="prowlarr" />
      </div>
    );
  else if (visible.releases.length === 0)
    body = (
      <div className="empty">
        <SearchX size={30} color="var(--faint)" />
        <h3>Nothing surfaced</h3>
        <p>
          No releases matched. Try fewer words — indexers match release names, so 'expanse s02' beats full titles with
          punctuation.
        </p>
      </div>
    );
  else body = <ReleaseList releases={visible.releases} />;

  return (
    <>
      <div className="results-head">
        <SearchBar />
        <FilterRow filteredOut={visible.filteredOut} />
        {results && !searching && (
          <div className="summary">
            <span>
              <span className="count">{plural(visible.releases.length, 'release', 'releases')}</span>
              {folded > 0 && ` · ${folded} duplicates folded`}
            </span>
            {visible.weak > 0 && (
              <button
                className="linkish"
                title="Release names that don't contain your search terms — usually indexer filler"
                onClick={() => setShowHidden(!showHidden)}
              >
                {showHidden ? 'hide weak matches' : `show ${plural(visible.weak, 'weak match', 'weak matches')}`}
              </button>
            )}
            {results.indexers.map((ix) => (
              <IndexerChip key={ix.id} ix={ix} />
            ))}
            <span className="sort">
              Sort
              <Segmented label="Sort" value={sort} options={SORTS} onChange={setSort} />
            </span>
          </div>
        )}
      </div>
      {body}
    </>
  );
}

function Landing() {
  return (
    <div className="search-landing">
      <div className="logo-tile">
        <Radar size={34} />
      </div>
      <h1>Veltrin</h1>
      <p className="tagline">Search your indexers. Send to qBittorrent. Done.</p>
      <SearchBar autoFocus />
      <KindSwitch />
    </div>
  );
}

export function SearchView() {
  const hasSearched = useUi((s) => s.hasSearched);
  return hasSearched ? <Results /> : <Landing />;
}
