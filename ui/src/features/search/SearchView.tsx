import { GrabConfirm } from '../../components/GrabConfirm';
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import {
  ArrowDown,
  ArrowUp,
  Check,
  CircleX,
  ExternalLink,
  Radar,
  Search as SearchIcon,
  SearchX,
  Square,
  X,
} from 'lucide-react';
import { ExtLink } from '../../components/ExtLink';
import { ReleaseBadges } from '../../components/ReleaseBadges';
import { Segmented } from '../../components/Segmented';
import { Spinner } from '../../components/Spinner';
import { ageDays, formatAge, formatSize, plural, shortIndexerName, swarmHealth } from '../../format';
import { useUi } from '../../app/store';
import {
  FILTER_CHOICES,
  filtersSet,
  indexerChips,
  searchProgressText,
  isHeld,
  releaseKey,
  visibleReleases,
  type FilterGroup,
  type GrabState,
  type IndexerChipInfo,
  type Kind,
  type SortKey,
} from './slice';
import type { RankedRelease } from './commands';
import { ServiceError } from '../../components/ServiceError';
import './search.css';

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
  const stopSearch = useUi((s) => s.stopSearch);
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
          data-autofocus
          value={query}
          placeholder="Search movies and TV shows…   (Ctrl+K)"
          aria-label="Search"
          spellCheck={false}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void runSearch();
            else if (e.key === 'Escape' && query !== '') {
              e.preventDefault();
              setQuery('');
            }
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
      {searching && (
        <button className="btn" onClick={() => void stopSearch()} title="Stop waiting for the indexers still searching">
          <Square size={13} />
          Stop
        </button>
      )}
    </div>
  );
}

function KindSwitch() {
  const kind = useUi((s) => s.kind);
  const setKind = useUi((s) => s.setKind);
  return <Segmented label="Kind" value={kind} options={KINDS} onChange={setKind} />;
}

function indexerTip(c: IndexerChipInfo): string {
  const ix = c.report;
  if (c.state === 'waiting' || !ix) return `${c.name}: searching…`;
  if (ix.ok) {
    const tip = `${ix.name}: ${ix.count} results in ${(ix.elapsedMs / 1000).toFixed(1)}s`;
    return ix.detail ? `${tip} — ${ix.detail}` : tip;
  }
  if (ix.timedOut)
    return `${ix.name} gave up after ${Math.round(ix.elapsedMs / 1000)}s — slow indexer, results may return on a retry`;
  if (ix.stopped) return `${ix.name}: stopped after ${(ix.elapsedMs / 1000).toFixed(1)}s`;
  return `${ix.name} returned an error`;
}

const CHIP_TAIL: Record<IndexerChipInfo['state'], string> = {
  waiting: ' · waiting',
  done: '',
  failed: ' · error',
  timedOut: ' · timed out',
  stopped: ' · stopped',
};

function IndexerChip({ c }: { c: IndexerChipInfo }) {
  const tail = c.state === 'done' ? ` ${c.report?.count ?? 0}` : CHIP_TAIL[c.state];
  const tone = c.state === 'failed' || c.state === 'timedOut' ? 'failed' : c.state;
  return (
    <span className={`ix-chip ${tone}`} title={indexerTip(c)} data-indexer={c.name} data-state={c.state}>
      {c.state === 'waiting' && <Spinner size={10} />}
      {shortIndexerName(c.name)}
      {tail}
    </span>
  );
}

// Past this many indexers the chips fold into one line with the counts; a click unfolds them.
const CHIPS_FOLD_AT = 6;

function IndexerChips({ chips }: { chips: IndexerChipInfo[] }) {
  const [open, setOpen] = useState(false);
  if (chips.length <= CHIPS_FOLD_AT || open)
    return (
      <>
        {chips.map((c) => (
          <IndexerChip key={c.id} c={c} />
        ))}
        {open && (
          <button className="linkish" onClick={() => setOpen(false)}>
            fold
          </button>
        )}
      </>
    );
  const count = (st: IndexerChipInfo['state']) => chips.filter((c) => c.state === st).length;
  const parts = [plural(chips.length, 'indexer', 'indexers')];
  if (count('waiting')) parts.push(`${count('waiting')} waiting`);
  const bad = count('failed') + count('timedOut');
  if (bad) parts.push(`${bad} failed`);
  if (count('stopped')) parts.push(`${count('stopped')} stopped`);
  return (
    <button
      className={`ix-chip folded ${bad ? 'failed' : ''}`}
      data-indexers-folded={chips.length}
      title={chips.map(indexerTip).join('\n')}
      onClick={() => setOpen(true)}
    >
      {count('waiting') > 0 && <Spinner size={10} />}
      {parts.join(' · ')}
    </button>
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
  held,
  now,
  onGrab,
}: {
  r: RankedRelease;
  top: number;
  state: GrabState | undefined;
  held: boolean;
  now: number;
  onGrab(r: RankedRelease): void;
}) {
  const health = swarmHealth(r.seeders);
  return (
    <div
      className={`row ${r.relevant ? '' : 'weak'}`}
      style={{ top }}
      data-release={r.title}
      data-held={held || undefined}
      data-size={r.size ?? ''}
      data-seeders={r.seeders ?? ''}
      data-indexer-name={r.indexer ?? ''}
      data-age={ageDays(r.publishDate, r.age, now) ?? ''}
      role="row"
    >
      <div style={{ minWidth: 0 }} role="cell">
        <div className="title" title={r.title}>
          {r.title}
        </div>
        <ReleaseBadges r={r} held={held} />
      </div>
      <div className="cell num" role="cell">
        {formatSize(r.size)}
      </div>
      <div className="seeds" role="cell" title={`Swarm: ${health} · ${r.seeders ?? '?'} seeders, ${r.leechers ?? '?'} leechers`}>
        <span className={`dot swarm-${health}`} />
        {r.seeders ?? '?'}{' '}
        <small>
          {r.leechers ?? '?'}
          <span className="unit"> leech</span>
        </small>
      </div>
      <div className="cell col-indexer" role="cell" title={r.indexer ?? undefined}>
        {r.indexer || '—'}
      </div>
      <div className="cell num col-age" role="cell">
        {formatAge(r.publishDate, r.age, now)}
      </div>
      <div className="actions" role="cell">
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
  const grab = useUi((s) => s.askGrab);
  const held = useUi((s) => s.held);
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
    rows.push(
      <ReleaseRow
        key={key}
        r={r}
        top={i * ROW_H}
        state={grabState[key]}
        held={isHeld(r, held)}
        now={now}
        onGrab={grab}
      />,
    );
  }
  return (
    <div className="list" ref={box} role="rowgroup" onScroll={(e) => setTopRow(Math.floor(e.currentTarget.scrollTop / ROW_H))}>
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
          <div className="ph col-indexer" />
          <div className="ph col-age" />
          <div className="ph" style={{ height: 26 }} />
        </div>
      ))}
    </div>
  );
}

const COLUMNS = [
  ['title', 'Title', 'col-title'],
  ['size', 'Size', 'num'],
  ['seeders', 'Seeders / leechers', 'num'],
  ['indexer', 'Indexer', 'col-indexer'],
  ['age', 'Age', 'num col-age'],
] as const satisfies readonly (readonly [SortKey, string, string])[];

function TableHead() {
  const sort = useUi((s) => s.sort);
  const dir = useUi((s) => s.sortDir);
  const sortBy = useUi((s) => s.sortBy);
  return (
    <div className="row thead" role="row">
      {COLUMNS.map(([key, label, cls]) => {
        const on = sort === key;
        return (
          <button
            key={key}
            role="columnheader"
            className={`th ${cls} ${on ? 'on' : ''}`}
            aria-sort={on ? (dir === 'asc' ? 'ascending' : 'descending') : 'none'}
            data-sort={key}
            title={`Sort by ${label.toLowerCase()}`}
            onClick={() => sortBy(key)}
          >
            {label}
            {on && (dir === 'asc' ? <ArrowUp size={11} /> : <ArrowDown size={11} />)}
          </button>
        );
      })}
      <span role="columnheader">
        <span className="sr-only">Actions</span>
      </span>
    </div>
  );
}

// A number box that keeps what is typed while it is not a number yet.
function NumberFilter({
  label,
  value,
  onChange,
  step,
}: {
  label: string;
  value: number | null;
  onChange(v: number | null): void;
  step?: number;
}) {
  return (
    <label className="num-filter-box">
      <span>{label}</span>
      <input
      className="field num-filter"
      type="number"
      min={0}
      step={step ?? 1}
      aria-label={label}
      placeholder="any"
      title={label}
      value={value ?? ''}
      onChange={(e) => {
        const v = e.target.value === '' ? null : Number(e.target.value);
        onChange(v == null || !Number.isFinite(v) || v < 0 ? null : v);
      }}
      />
    </label>
  );
}

function FilterRow({ filteredOut }: { filteredOut: number }) {
  const filters = useUi((s) => s.filters);
  const setFilter = useUi((s) => s.setFilter);
  const setValues = useUi((s) => s.setFilterValues);
  const clear = useUi((s) => s.clearFilters);
  return (
    <div className="filter-row">
      <KindSwitch />
      {(Object.keys(FILTER_CHOICES) as FilterGroup[]).map((g) => (
        <div key={g} className="filter-group" role="group" aria-label={g}>
          {FILTER_CHOICES[g].map((v) => (
            <button
              key={v}
              className={`chip ${filters[g].includes(v) ? 'on' : ''}`}
              aria-pressed={filters[g].includes(v)}
              onClick={() => setFilter(g, v)}
            >
              {v}
            </button>
          ))}
        </div>
      ))}
      <div className="filter-group" role="group" aria-label="numbers">
        <NumberFilter label="Min seeders" value={filters.minSeeders} onChange={(v) => setValues({ minSeeders: v })} />
        <NumberFilter
          label="Min GB"
          step={0.5}
          value={filters.minSizeGb}
          onChange={(v) => setValues({ minSizeGb: v })}
        />
        <NumberFilter
          label="Max GB"
          step={0.5}
          value={filters.maxSizeGb}
          onChange={(v) => setValues({ maxSizeGb: v })}
        />
        <input
          className="field text-filter"
          aria-label="Filter results"
          placeholder="Filter results…"
          value={filters.text}
          onChange={(e) => setValues({ text: e.target.value })}
          onKeyDown={(e) => {
            if (e.key === 'Escape' && filters.text !== '') {
              e.preventDefault();
              setValues({ text: '' });
            }
          }}
        />
      </div>
      {filteredOut > 0 && <span className="filtered-out">{filteredOut} filtered out</span>}
      {filteredOut > 0 && filtersSet(filters) && (
        <button className="linkish" onClick={clear}>
          Clear filters
        </button>
      )}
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
  const clearFilters = useUi((s) => s.clearFilters);
  const sort = useUi((s) => s.sort);
  const sortDir = useUi((s) => s.sortDir);
  const setSort = useUi((s) => s.setSort);
  const waiting = useUi((s) => s.waiting);
  const order = useUi((s) => s.indexerOrder);
  const hasSearched = useUi((s) => s.hasSearched);

  const visible = useMemo(
    () => visibleReleases(results?.releases ?? [], { showHidden, filters, sort, sortDir }),
    [results, showHidden, filters, sort, sortDir],
  );
  const chips = useMemo(() => indexerChips(results, waiting, order), [results, waiting, order]);
  const total = results?.releases.length ?? 0;
  const folded = results ? results.totalBeforeDedupe - total : 0;
  const anyArrived = total > 0;

  let body;
  if (searching && !anyArrived) body = <Placeholders />;
  else if (searchError)
    body = (
      <div className="empty">
        <CircleX size={30} color="var(--bad)" />
        <h3>Search failed</h3>
        <ServiceError error={searchError} service="prowlarr" />
      </div>
    );
  else if (visible.releases.length === 0 && visible.filteredOut > 0)
    body = (
      <div className="empty">
        <SearchX size={30} color="var(--faint)" />
        <h3>Nothing surfaced</h3>
        <p>Filters hide {plural(visible.filteredOut, 'result', 'results')}.</p>
        <button className="btn" onClick={clearFilters}>
          Clear filters
        </button>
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
  else
    body = (
      <div className="table" role="table" aria-label="Releases">
        <TableHead />
        <ReleaseList releases={visible.releases} />
      </div>
    );

  return (
    <>
      <div className="results-head">
        <SearchBar autoFocus />
        <FilterRow filteredOut={visible.filteredOut} />
        {(results || chips.length > 0) && (
          <div className="summary">
            <span>
              <span className="count">{plural(visible.releases.length, 'release', 'releases')}</span>
              {folded > 0 && ` · ${plural(folded, 'duplicate', 'duplicates')} folded`}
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
            <IndexerChips chips={chips} />
            <span className="sort">
              Sort
              <Segmented label="Sort" value={sort} options={SORTS} onChange={setSort} />
            </span>
          </div>
        )}
      </div>
      <div className="sr-only" role="status" aria-live="polite" data-progress>
        {hasSearched && searchProgressText(visible.releases.length, chips, searching, searchError != null)}
      </div>
      {body}
      <GrabConfirm />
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
