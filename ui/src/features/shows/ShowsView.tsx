import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Check, History, Plus, Search as SearchIcon, Tv, X, Zap } from 'lucide-react';
import { useUi } from '../../app/store';
import { Spinner } from '../../components/Spinner';
import { useFocusTrap } from '../../components/useFocusTrap';
import { relativeTime } from '../../format';
import { CalendarView } from './CalendarView';
import * as commands from './commands';
import type { ShowSearchResult, ShowSummary } from './commands';
import { createShowFinder, type FinderState } from './finder';
import { FollowChoices, choicesFolder, choicesQualityJson, type Choices } from './FollowChoices';
import { Poster, StatusBadge } from './parts';
import { cardLine, isFollowed, progress } from './rules';
import { ShowPanel } from './ShowPanel';
import { DEFAULT_MONITOR } from './tv';
import { WantedView } from './WantedView';
import './shows.css';

export type ShowsTab = 'shows' | 'calendar' | 'wanted';

// The sum of the shows' wanted episodes, for the Shows tab and the rail.
export const wantedCount = (shows: Pick<ShowSummary, 'wanted'>[]) => shows.reduce((n, s) => n + Math.max(0, s.wanted), 0);

// The rail's count of wanted episodes; reads the shows once if the Shows screen has not yet.
export function WantedBadge() {
  const count = useUi((s) => wantedCount(s.shows));
  const peekShows = useUi((s) => s.peekShows);
  useEffect(() => {
    void peekShows();
  }, [peekShows]);
  if (count === 0) return null;
  return (
    <span className="rail-count" aria-hidden data-wanted-count={count}>
      {count > 99 ? '99+' : count}
    </span>
  );
}

const CHECK_SPIN_MS = 3000;

function ShowCard({ show, now, onOpen }: { show: ShowSummary; now: number; onOpen(): void }) {
  const p = progress(show);
  return (
    <button className="show-card" data-show={show.name} onClick={onOpen} aria-label={show.name}>
      <div className="cover">
        <Poster url={show.posterUrl} lazy />
        <StatusBadge status={show.status} />
        {show.wanted > 0 && (
          <span className="wanted-badge" title="Wanted episodes">
            {show.wanted}
          </span>
        )}
        <div className="cover-foot">
          <div className="name">{show.name}</div>
          <div className="line">{cardLine(show, now)}</div>
        </div>
      </div>
      <div className="progress">
        <i className={show.total > 0 && p >= 1 ? 'complete' : ''} style={{ width: `${p * 100}%` }} />
      </div>
    </button>
  );
}

function Grid({ onAdd }: { onAdd(): void }) {
  const shows = useUi((s) => s.shows);
  const loaded = useUi((s) => s.showsLoaded);
  const selectShow = useUi((s) => s.selectShow);
  if (!loaded)
    return (
      <div className="show-grid" aria-busy="true" data-placeholders>
        {Array.from({ length: 8 }, (_, i) => (
          <div key={i} className="show-card placeholder">
            <div className="cover ph" />
          </div>
        ))}
      </div>
    );
  if (shows.length === 0)
    return (
      <div className="empty">
        <Tv size={30} color="var(--faint)" />
        <h3>No shows followed yet</h3>
        <p>
          Add a show and Veltrin will fetch its episode list, download the back catalog, and keep watching for new
          episodes until the show ends.
        </p>
        <button className="btn primary" onClick={onAdd} style={{ marginTop: 10 }}>
          <Plus size={15} /> Add show
        </button>
      </div>
    );
  const now = Date.now();
  return (
    <div className="show-grid">
      {shows.map((s) => (
        <ShowCard key={s.tvmazeId} show={s} now={now} onOpen={() => selectShow(s)} />
      ))}
    </div>
  );
}

function ActivityPanel() {
  const activity = useUi((s) => s.activity);
  const now = Date.now() / 1000;
  return (
    <aside className="activity" aria-label="Activity">
      <h3>Activity</h3>
      {activity.length === 0 ? (
        <p className="quiet">Nothing yet.</p>
      ) : (
        <ul>
          {activity.map((a) => (
            <li key={a.id} className={a.kind === 'error' ? 'error' : ''} data-kind={a.kind}>
              <span className="when">{relativeTime(now - a.ts)}</span>
              <span className="msg selectable">{a.message}</span>
            </li>
          ))}
        </ul>
      )}
    </aside>
  );
}

// ---- follow dialog ----

function Hit({ hit, following, busy, onFollow }: { hit: ShowSearchResult; following: boolean; busy: boolean; onFollow(): void }) {
  const year = hit.premiered ? hit.premiered.slice(0, 4) : '—';
  const meta = [hit.network, ...hit.genres.slice(0, 2)].filter((x): x is string => !!x).join(' · ');
  return (
    <div className="hit" data-hit={hit.name}>
      <Poster url={hit.poster} className="small" />
      <div className="hit-info">
        <div className="name">{hit.name}</div>
        <div className="meta">
          <span className="mono">{year}</span>
          <StatusBadge status={hit.status} />
          {meta && <span className="faint">{meta}</span>}
        </div>
      </div>
      {following ? (
        <button className="btn small" disabled>
          <Check size={13} /> Following
        </button>
      ) : (
        <button className="btn primary small" onClick={onFollow} disabled={busy}>
          {busy && <Spinner size={13} />}
          Follow
        </button>
      )}
    </div>
  );
}

function FollowDialog({ onClose }: { onClose(): void }) {
  const shows = useUi((s) => s.shows);
  const followShow = useUi((s) => s.followShow);
  const [state, setState] = useState<FinderState>({ text: '', hits: null, busy: false });
  const [choices, setChoices] = useState<Choices>({ monitor: DEFAULT_MONITOR, quality: null, folder: '' });
  const [followingId, setFollowingId] = useState<number | null>(null);
  const finder = useRef<ReturnType<typeof createShowFinder> | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  useFocusTrap(ref, true, onClose);

  useEffect(() => {
    const f = createShowFinder(commands.searchTvmaze, setState);
    finder.current = f;
    return () => f.dispose();
  }, []);

  const follow = async (id: number) => {
    setFollowingId(id);
    await followShow(id, {
      monitor: choices.monitor,
      qualityJson: choicesQualityJson(choices),
      savePathOverride: choicesFolder(choices),
    });
    onClose();
  };

  let body: ReactNode;
  if (!state.text.trim()) body = <p className="quiet">Type a show name to search TVmaze.</p>;
  else if (state.hits == null) body = <p className="quiet">Searching…</p>;
  else if (state.hits.length === 0) body = <p className="quiet">No shows found</p>;
  else
    body = state.hits.map((h) => (
      <Hit
        key={h.id}
        hit={h}
        following={isFollowed(h, shows)}
        busy={followingId === h.id}
        onFollow={() => void follow(h.id)}
      />
    ));

  return (
    <div className="overlay" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="dialog" role="dialog" aria-modal="true" aria-label="Add show" ref={ref}>
        <div className="dialog-head">
          <SearchIcon size={16} />
          <input
            autoFocus
            data-autofocus
            value={state.text}
            placeholder="Search TV shows on TVmaze…"
            aria-label="Search TV shows on TVmaze"
            spellCheck={false}
            onChange={(e) => finder.current?.setText(e.target.value)}
          />
          {state.busy ? (
            <Spinner size={16} />
          ) : (
            <button className="icon-btn" aria-label="Close" title="Close" onClick={onClose}>
              <X size={16} />
            </button>
          )}
        </div>
        <div className="hits">{body}</div>
        <div className="dialog-choices">
          <FollowChoices value={choices} onChange={setChoices} />
        </div>
      </div>
    </div>
  );
}

const TABS: readonly (readonly [ShowsTab, string])[] = [
  ['shows', 'Shows'],
  ['calendar', 'Calendar'],
  ['wanted', 'Wanted'],
];
// The tab shown when the screen opens again.
let lastTab: ShowsTab = 'shows';

function Tabs({ tab, onTab }: { tab: ShowsTab; onTab(t: ShowsTab): void }) {
  const wanted = useUi((s) => wantedCount(s.shows));
  const refs = useRef<Record<string, HTMLButtonElement | null>>({});
  const move = (by: number) => {
    const i = TABS.findIndex(([t]) => t === tab);
    const next = TABS[(i + by + TABS.length) % TABS.length]![0];
    onTab(next);
    refs.current[next]?.focus();
  };
  return (
    <div
      className="shows-tabs"
      role="tablist"
      aria-label="Shows views"
      onKeyDown={(e) => {
        if (e.key === 'ArrowRight') move(1);
        else if (e.key === 'ArrowLeft') move(-1);
      }}
    >
      {TABS.map(([t, label]) => (
        <button
          key={t}
          ref={(el) => {
            refs.current[t] = el;
          }}
          role="tab"
          id={`shows-tab-${t}`}
          aria-selected={tab === t}
          aria-controls="shows-tabpanel"
          tabIndex={tab === t ? 0 : -1}
          className={tab === t ? 'on' : ''}
          onClick={() => onTab(t)}
        >
          {label}{' '}
          {t === 'wanted' && wanted > 0 && (
            <span className="tab-count" data-wanted-count={wanted}>
              {wanted}
            </span>
          )}
        </button>
      ))}
    </div>
  );
}

export function ShowsView() {
  const watchShows = useUi((s) => s.watchShows);
  const [tab, setTabState] = useState<ShowsTab>(lastTab);
  const setTab = (t: ShowsTab) => {
    lastTab = t;
    setTabState(t);
  };
  const checkNow = useUi((s) => s.checkNow);
  const selected = useUi((s) => s.selectedShow);
  const [adding, setAdding] = useState(false);
  const [activityOpen, setActivityOpen] = useState(false);
  const [checking, setChecking] = useState(false);
  const spin = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => watchShows(), [watchShows]);
  useEffect(() => () => {
    if (spin.current != null) clearTimeout(spin.current);
  }, []);

  const check = async () => {
    setChecking(true);
    if (await checkNow()) setActivityOpen(true);
    if (spin.current != null) clearTimeout(spin.current);
    spin.current = setTimeout(() => setChecking(false), CHECK_SPIN_MS);
  };

  return (
    <>
      <div className="view-head">
        <h2>Shows</h2>
        <Tabs tab={tab} onTab={setTab} />
        <div className="right head-acts">
          <button
            className={`icon-btn ${activityOpen ? 'on' : ''}`}
            title="Activity log"
            aria-label="Activity log"
            aria-pressed={activityOpen}
            onClick={() => setActivityOpen(!activityOpen)}
          >
            <History size={16} />
          </button>
          <button className="btn" title="Run a scheduler cycle right now" disabled={checking} onClick={() => void check()}>
            {checking ? <Spinner size={14} /> : <Zap size={14} />} Check now
          </button>
          <button className="btn primary" onClick={() => setAdding(true)}>
            <Plus size={15} /> Add show
          </button>
        </div>
      </div>
      <div className="shows-body">
        <div className="scroll" role="tabpanel" id="shows-tabpanel" aria-labelledby={`shows-tab-${tab}`}>
          {tab === 'shows' && <Grid onAdd={() => setAdding(true)} />}
          {tab === 'calendar' && <CalendarView />}
          {tab === 'wanted' && <WantedView />}
        </div>
        {activityOpen && <ActivityPanel />}
      </div>
      {adding && <FollowDialog onClose={() => setAdding(false)} />}
      {selected && <ShowPanel key={selected.tvmazeId} show={selected} />}
    </>
  );
}
