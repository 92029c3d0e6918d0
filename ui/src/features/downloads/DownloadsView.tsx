import { useEffect, useLayoutEffect, useMemo, useRef, type KeyboardEvent, type ReactNode } from 'react';
import {
  ArrowDown,
  ArrowUp,
  Check,
  ChevronDown,
  ChevronUp,
  CirclePause,
  FolderOpen,
  Hourglass,
  Inbox,
  Info,
  Pause,
  Play,
  PlugZap,
  Search as SearchIcon,
  Trash2,
  TriangleAlert,
  X,
  type LucideIcon,
} from 'lucide-react';
import { store, useUi } from '../../app/store';
import { Segmented } from '../../components/Segmented';
import { Spinner } from '../../components/Spinner';
import {
  formatPercent,
  formatRemaining,
  formatSize,
  formatSpeed,
  isStopped,
  plural,
  relativeTime,
  stateGroup,
  stateLabel,
  stateTone,
  type StateTone,
} from '../../format';
import type { Torrent, TorrentDetails } from './commands';
import type { Scope } from './slice';
import { ScopeNote } from '../../components/ScopeNote';
import { useFocusTrap } from '../../components/useFocusTrap';
import { ServiceError } from '../../components/ServiceError';
import { filterCounts, STATE_FILTERS, visibleTorrents, type SortKey, type StateFilter } from './table';
import './downloads.css';

const SCOPES = [
  ['veltrin', 'Veltrin'],
  ['all', 'Everything'],
] as const satisfies readonly (readonly [Scope, string])[];

const COLUMNS: readonly { key: SortKey; label: string; title?: string; className: string }[] = [
  { key: 'name', label: 'Name', className: 'c-name' },
  { key: 'size', label: 'Size', className: 'c-size num' },
  { key: 'progress', label: 'Progress', className: 'c-progress num' },
  { key: 'state', label: 'State', className: 'c-state' },
  { key: 'dlspeed', label: 'Down', title: 'Download speed', className: 'c-down num' },
  { key: 'upspeed', label: 'Up', title: 'Upload speed', className: 'c-up num' },
  { key: 'eta', label: 'ETA', title: 'Time remaining', className: 'c-eta num' },
  { key: 'peers', label: 'Seeds/peers', title: 'Connected seeds / peers', className: 'c-peers num' },
  { key: 'ratio', label: 'Ratio', className: 'c-ratio num' },
  { key: 'category', label: 'Category', className: 'c-cat' },
  { key: 'added', label: 'Added', className: 'c-added num' },
];

const TRACKER_STATUS = ['Disabled', 'Not contacted', 'Working', 'Updating', 'Not working'];

function nowSeconds() {
  return Math.floor(Date.now() / 1000);
}

function RowActions({ t }: { t: Torrent }) {
  const act = useUi((s) => s.torrentAction);
  const openFolder = useUi((s) => s.openTorrentFolder);
  const askRemove = useUi((s) => s.askRemoveTorrents);
  const openDetails = useUi((s) => s.openTorrentDetails);
  const stopped = isStopped(t.state);
  return (
    <div className="acts">
      <button className="icon-btn" title="Details" aria-label="Details" onClick={() => openDetails(t.hash)}>
        <Info size={15} />
      </button>
      {t.content_path && (
        <button className="icon-btn" title="Open folder" aria-label="Open folder" onClick={() => void openFolder(t)}>
          <FolderOpen size={15} />
        </button>
      )}
      {stopped ? (
        <button className="icon-btn" title="Resume" aria-label="Resume" onClick={() => void act(t, 'start')}>
          <Play size={15} />
        </button>
      ) : (
        <button className="icon-btn" title="Pause" aria-label="Pause" onClick={() => void act(t, 'stop')}>
          <Pause size={15} />
        </button>
      )}
      <button className="icon-btn" title="Remove…" aria-label="Remove…" onClick={() => askRemove([t])}>
        <Trash2 size={15} />
      </button>
    </div>
  );
}

const TONE_ICONS: Record<StateTone, LucideIcon> = {
  active: ArrowDown,
  done: Check,
  stopped: CirclePause,
  stalled: Hourglass,
  error: TriangleAlert,
};

function StateIcon({ tone }: { tone: StateTone }) {
  const Icon = TONE_ICONS[tone];
  return <Icon size={13} aria-hidden="true" />;
}

function TorrentRow({ t, selected, now }: { t: Torrent; selected: boolean; now: number }) {
  const toggle = useUi((s) => s.toggleDownloadSelected);
  const openDetails = useUi((s) => s.openTorrentDetails);
  const askRemove = useUi((s) => s.askRemoveTorrents);
  const group = stateGroup(t.state);
  const tone = stateTone(t.state);
  const done = t.size * (t.progress || 0);
  const pct = Math.min(100, Math.max(0, (t.progress || 0) * 100));
  // Keys on the focused row itself; keys pressed on its buttons and box stay theirs.
  const onKey = (e: KeyboardEvent<HTMLTableRowElement>) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === 'Enter') openDetails(t.hash);
    else if (e.key === ' ') toggle(t.hash);
    else if (e.key === 'Delete') askRemove([t]);
    else if (e.key === 'ArrowDown') (e.currentTarget.nextElementSibling as HTMLElement | null)?.focus();
    else if (e.key === 'ArrowUp') (e.currentTarget.previousElementSibling as HTMLElement | null)?.focus();
    else return;
    e.preventDefault();
  };
  return (
    <tr
      className={`trow${selected ? ' selected' : ''}`}
      data-hash={t.hash}
      data-state={t.state}
      tabIndex={0}
      aria-selected={selected}
      onKeyDown={onKey}
    >
      <td className="c-check">
        <input type="checkbox" aria-label={`Select ${t.name}`} checked={selected} onChange={() => toggle(t.hash)} />
      </td>
      <td className="c-name" title={t.name}>
        <div className="name">
          {t.name}
        </div>
        <div className="meta">
          <span className="mono">
            {formatSize(done)} / {formatSize(t.size)}
          </span>
          <span className="path" title={t.save_path}>
            {t.save_path}
          </span>
        </div>
      </td>
      <td className="c-size num mono">{formatSize(t.size)}</td>
      <td className="c-progress num">
        <div className="pct">{formatPercent(t.progress)}</div>
        <div className="track">
          <div className={`bar ${group}`} style={{ width: `${pct}%` }} />
        </div>
      </td>
      <td className="c-state">
        <span className={`state-tag t-${tone}`} data-tone={tone}>
          <StateIcon tone={tone} />
          <span data-label>{stateLabel(t.state)}</span>
        </span>
      </td>
      <td className="c-down num mono">{t.dlspeed > 0 ? formatSpeed(t.dlspeed) : '—'}</td>
      <td className="c-up num mono">{t.upspeed > 0 ? formatSpeed(t.upspeed) : '—'}</td>
      <td className="c-eta num mono">
        {group === 'active' && t.dlspeed > 0 ? <span title={`eta ${formatRemaining(t.eta)}`}>{formatRemaining(t.eta)}</span> : '—'}
      </td>
      <td className="c-peers num mono">
        {t.num_seeds} / {t.num_leechs}
      </td>
      <td className="c-ratio num mono">{(t.ratio ?? 0).toFixed(2)}</td>
      <td className="c-cat" title={t.category}>
        {t.category || '—'}
      </td>
      <td className="c-added num" title={new Date(t.added_on * 1000).toLocaleString()}>
        {relativeTime(now - t.added_on)}
      </td>
      <td className="c-acts">
        <RowActions t={t} />
      </td>
    </tr>
  );
}

function SortHeader({ col }: { col: (typeof COLUMNS)[number] }) {
  const sort = useUi((s) => s.downloadsSort);
  const sortBy = useUi((s) => s.sortDownloadsBy);
  const active = sort.key === col.key;
  return (
    <th
      className={col.className}
      aria-sort={active ? (sort.dir === 'asc' ? 'ascending' : 'descending') : 'none'}
      title={col.title}
    >
      <button className="sort" onClick={() => sortBy(col.key)}>
        {col.label}
        {active && (sort.dir === 'asc' ? <ChevronUp size={12} /> : <ChevronDown size={12} />)}
      </button>
    </th>
  );
}

function PlaceholderRows() {
  return (
    <div aria-busy="true">
      {Array.from({ length: 4 }, (_, i) => (
        <div key={i} className="card" style={{ padding: '14px' }}>
          <div className="ph" style={{ width: `${50 + i * 9}%` }} />
          <div className="ph" style={{ width: 180, height: 10, marginTop: 9 }} />
        </div>
      ))}
    </div>
  );
}

function BulkBar({ selected }: { selected: Torrent[] }) {
  const bulk = useUi((s) => s.bulkTorrentAction);
  const askRemove = useUi((s) => s.askRemoveTorrents);
  const select = useUi((s) => s.setDownloadsSelected);
  return (
    <div className="bulk-bar" role="toolbar" aria-label="Selected torrents">
      <strong>{selected.length} selected</strong>
      <button className="btn small" onClick={() => void bulk(selected, 'stop')}>
        <Pause size={13} /> Stop
      </button>
      <button className="btn small" onClick={() => void bulk(selected, 'start')}>
        <Play size={13} /> Start
      </button>
      <button className="btn small" onClick={() => askRemove(selected)}>
        <Trash2 size={13} /> Remove…
      </button>
      <button className="btn small ghost" onClick={() => select([])}>
        Clear selection
      </button>
    </div>
  );
}

function RemoveDialog({ torrents }: { torrents: Torrent[] }) {
  const cancel = useUi((s) => s.cancelRemoveTorrents);
  const confirm = useUi((s) => s.confirmRemoveTorrents);
  const one = torrents.length === 1;
  const heading = one ? `Remove ${torrents[0]!.name}?` : `Remove ${plural(torrents.length, 'torrent', 'torrents')}?`;
  const ref = useRef<HTMLDivElement>(null);
  useFocusTrap(ref, true, cancel);
  return (
    <div className="dl-overlay" onMouseDown={(e) => e.target === e.currentTarget && cancel()}>
      <div ref={ref} className="dl-dialog" role="alertdialog" aria-modal="true" aria-labelledby="dl-remove-title" aria-describedby="dl-remove-text">
        <h3 id="dl-remove-title">{heading}</h3>
        <p id="dl-remove-text">
          qBittorrent stops sharing {one ? 'it' : 'them'}. The downloaded files can stay on disk or be deleted as well.
        </p>
        {!one && (
          <ul className="names">
            {torrents.slice(0, 6).map((t) => (
              <li key={t.hash} className="mono">
                {t.name}
              </li>
            ))}
            {torrents.length > 6 && <li>and {torrents.length - 6} more</li>}
          </ul>
        )}
        <div className="dl-dialog-acts">
          {/* Cancel is the safe choice: it has the focus, and each removal is a step away. */}
          <button className="btn" data-autofocus onClick={cancel}>
            Cancel
          </button>
          <button className="btn danger" onClick={() => void confirm(true)}>
            Remove with files
          </button>
          <button className="btn primary" onClick={() => void confirm(false)}>
            Remove (keeps files)
          </button>
        </div>
      </div>
    </div>
  );
}

function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="dfield">
      <span className="dlabel">{label}</span>
      <span className="dvalue">{children}</span>
    </div>
  );
}

function DetailsBody({ d }: { d: TorrentDetails }) {
  const p = d.properties;
  return (
    <>
      <section aria-label="General">
        <Field label="Save path">
          <span className="mono selectable" data-field="save-path">
            {p.save_path}
          </span>
        </Field>
        <Field label="Size">
          <span className="mono">{formatSize(p.total_size)}</span>
        </Field>
        <Field label="Peers">
          <span className="mono" data-field="peers">
            {p.peers} connected ({p.peers_total} in the swarm)
          </span>
        </Field>
        <Field label="Seeds">
          <span className="mono">
            {p.seeds} connected ({p.seeds_total} in the swarm)
          </span>
        </Field>
        <Field label="Downloaded / uploaded">
          <span className="mono">
            {formatSize(p.total_downloaded)} / {formatSize(p.total_uploaded)} · ratio {p.share_ratio.toFixed(2)}
          </span>
        </Field>
        {p.comment && (
          <Field label="Comment">
            <span className="selectable">{p.comment}</span>
          </Field>
        )}
      </section>
      <h4>Files ({d.files.length})</h4>
      <ul className="dlist" aria-label="Files">
        {d.files.map((f) => (
          <li key={f.name} data-file={f.name}>
            <span className="mono fname" title={f.name}>
              {f.name}
            </span>
            <span className="mono">{formatSize(f.size)}</span>
            <span className="mono">{formatPercent(f.progress)}</span>
          </li>
        ))}
      </ul>
      <h4>Trackers ({d.trackers.length})</h4>
      <ul className="dlist" aria-label="Trackers">
        {d.trackers.map((t) => (
          <li key={t.url} data-tracker={t.url}>
            <span className="mono fname selectable" title={t.url}>
              {t.url}
            </span>
            <span>{TRACKER_STATUS[t.status] ?? String(t.status)}</span>
            <span className="mono" title="Peers from this tracker">
              {t.num_peers >= 0 ? t.num_peers : '—'}
            </span>
            {t.msg && <span className="tmsg">{t.msg}</span>}
          </li>
        ))}
      </ul>
    </>
  );
}

function DetailsDrawer({ torrent }: { torrent: Torrent | undefined }) {
  const state = useUi((s) => s.downloadsDetails);
  const close = useUi((s) => s.closeTorrentDetails);
  const ref = useRef<HTMLElement>(null);
  useFocusTrap(ref, state != null, close);
  // Another torrent's details: the pane takes the focus back.
  useEffect(() => ref.current?.focus(), [state?.hash]);
  if (!state) return null;
  let body;
  if (state.details) body = <DetailsBody d={state.details} />;
  else if (state.error) body = <p className="bad-text selectable">{state.error}</p>;
  else body = <Spinner size={18} />;
  return (
    <aside
      ref={ref}
      className="dl-drawer"
      role="dialog"
      aria-label="Torrent details"
      tabIndex={-1}
    >
      <header>
        <h3 className="mono" title={torrent?.name}>
          {torrent?.name ?? state.hash}
        </h3>
        <button className="icon-btn" aria-label="Close details" title="Close" onClick={close}>
          <X size={16} />
        </button>
      </header>
      {state.details && state.error && <div className="strip">{state.error}</div>}
      <div className="dl-drawer-body">{body}</div>
    </aside>
  );
}

export function DownloadsView() {
  const scope = useUi((s) => s.downloadsScope);
  const setScope = useUi((s) => s.setDownloadsScope);
  const data = useUi((s) => s.downloads);
  const error = useUi((s) => s.downloadsError);
  const sort = useUi((s) => s.downloadsSort);
  const filter = useUi((s) => s.downloadsFilter);
  const text = useUi((s) => s.downloadsText);
  const setFilter = useUi((s) => s.setDownloadsFilter);
  const setText = useUi((s) => s.setDownloadsText);
  const clearFilters = useUi((s) => s.clearDownloadsFilters);
  const selectedHashes = useUi((s) => s.downloadsSelected);
  const select = useUi((s) => s.setDownloadsSelected);
  const removing = useUi((s) => s.downloadsRemoving);
  const details = useUi((s) => s.downloadsDetails);

  useLayoutEffect(() => store.getState().watchDownloads(), []);

  // The filter box is the view's main control: it takes the focus when the first list arrives,
  // unless the user has moved on meanwhile.
  const find = useRef<HTMLInputElement>(null);
  const listed = data != null && data.torrents.length > 0 && !error;
  useEffect(() => {
    const at = document.activeElement;
    if (listed && (!at || at === document.body || at.matches('.view-head h2'))) find.current?.focus({ preventScroll: true });
  }, [listed]);

  const torrents = useMemo(() => data?.torrents ?? [], [data]);
  const rows = useMemo(() => visibleTorrents(torrents, { filter, text, sort }), [torrents, filter, text, sort]);
  const counts = useMemo(() => filterCounts(torrents), [torrents]);
  const selectedSet = new Set(selectedHashes);
  const selected = torrents.filter((t) => selectedSet.has(t.hash));
  const allShownSelected = rows.length > 0 && rows.every((t) => selectedSet.has(t.hash));
  const filterOptions = STATE_FILTERS.map(([v, label]) => [v, `${label} ${counts[v]}`] as const) as readonly (readonly [
    StateFilter,
    string,
  ])[];
  const now = nowSeconds();

  const table = (
    <>
      <div className="dl-tools">
        <Segmented<StateFilter> label="State" value={filter} options={filterOptions} onChange={setFilter} />
        <label className="dl-find">
          <SearchIcon size={14} />
          <input
            ref={find}
            value={text}
            placeholder="Filter by name"
            aria-label="Filter by name"
            data-autofocus
            spellCheck={false}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => e.key === 'Escape' && text && (e.stopPropagation(), setText(''))}
          />
        </label>
        {selected.length > 0 && <BulkBar selected={selected} />}
      </div>
      <div className="dl-table-wrap">
        <table className="dl-table">
          <thead>
            <tr>
              <th className="c-check">
                <input
                  type="checkbox"
                  aria-label="Select all shown"
                  checked={allShownSelected}
                  onChange={() =>
                    select(allShownSelected ? selectedHashes.filter((h) => !rows.some((t) => t.hash === h)) : [...new Set([...selectedHashes, ...rows.map((t) => t.hash)])])
                  }
                />
              </th>
              {COLUMNS.map((c) => (
                <SortHeader key={c.key} col={c} />
              ))}
              <th className="c-acts">
                <span className="sr-only">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {rows.map((t) => (
              <TorrentRow key={t.hash} t={t} selected={selectedSet.has(t.hash)} now={now} />
            ))}
          </tbody>
        </table>
        {rows.length === 0 && (
          <div className="empty">
            <SearchIcon size={26} color="var(--faint)" />
            <h3>No torrents match</h3>
            <p>Filters hide {plural(torrents.length, 'torrent', 'torrents')}.</p>
            <button className="btn small" onClick={clearFilters}>
              Clear filters
            </button>
          </div>
        )}
      </div>
    </>
  );

  let body;
  if (error && data)
    body = (
      <>
        <div className="strip" role="alert">
          <TriangleAlert size={15} />
          qBittorrent didn't answer the last check — showing the previous state
        </div>
        {table}
      </>
    );
  else if (error)
    body = (
      <div className="empty">
        <PlugZap size={30} color="var(--bad)" />
        <h3>Can't reach qBittorrent</h3>
        <ServiceError error={error} service="qbit" />
      </div>
    );
  else if (!data) body = <PlaceholderRows />;
  else if (data.torrents.length === 0)
    body =
      scope === 'veltrin' ? (
        <div className="empty">
          <Inbox size={30} color="var(--faint)" />
          <h3>Nothing grabbed yet</h3>
          <p>Releases you grab land here, tagged with the veltrin category.</p>
        </div>
      ) : (
        <div className="empty">
          <Inbox size={30} color="var(--faint)" />
          <h3>No torrents</h3>
        </div>
      );
  else body = table;

  const transfer = data?.transfer;
  return (
    <>
      <header className="view-head">
        <h2>Downloads</h2>
        {transfer && (
          <div className="speeds">
            <span title="Download speed">
              <ArrowDown size={13} />
              {formatSpeed(transfer.dl_info_speed)}
            </span>
            <span title="Upload speed">
              <ArrowUp size={13} />
              {formatSpeed(transfer.up_info_speed)}
            </span>
          </div>
        )}
        <div className="right">
          <Segmented<Scope> label="Scope" value={scope} options={SCOPES} onChange={setScope} />
        </div>
      </header>
      <ScopeNote scope={scope} />
      <div className="dl-body">
        <div className="scroll dl-scroll">{body}</div>
        {details && <DetailsDrawer torrent={torrents.find((t) => t.hash === details.hash)} />}
      </div>
      {removing && <RemoveDialog torrents={removing} />}
    </>
  );
}
