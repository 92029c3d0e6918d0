import { useEffect, useRef, useState, type ReactNode } from 'react';
import {
  Check,
  ChevronDown,
  ChevronRight,
  Eye,
  History,
  Package,
  Plus,
  RefreshCw,
  Search as SearchIcon,
  Trash2,
  Tv,
  X,
  Zap,
} from 'lucide-react';
import { isHttpUrl } from '../../app/commands';
import { useUi } from '../../app/store';
import { ExtLink } from '../../components/ExtLink';
import { Spinner } from '../../components/Spinner';
import { formatSize, relativeTime, showStatus } from '../../format';
import * as commands from './commands';
import type { EpisodePick, EpisodeRow, ShowSearchResult, ShowSummary } from './commands';
import { createShowFinder, type FinderState } from './finder';
import {
  STATE_LABELS,
  cardLine,
  episodeCode,
  episodeTip,
  groupSeasons,
  imdbUrl,
  isFollowed,
  pickLabel,
  previewHeading,
  progress,
  seasonLine,
  seedersText,
  yearsText,
  type Season,
} from './rules';
import './shows.css';

const CHECK_SPIN_MS = 3000;

// Closes an overlay on Escape while it is shown.
function useEscape(onClose: () => void) {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') close.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}

// A poster from TVmaze's image host, or the placeholder when there is none or it fails to load.
function Poster({ url, className, lazy }: { url: string | null; className?: string; lazy?: boolean }) {
  const [failed, setFailed] = useState<string | null>(null);
  const usable = url != null && isHttpUrl(url) && failed !== url;
  return (
    <div className={`poster ${className ?? ''}`}>
      {usable ? (
        <img src={url} alt="" loading={lazy ? 'lazy' : undefined} onError={() => setFailed(url)} />
      ) : (
        <div className="poster-ph" data-poster-placeholder>
          <Tv size={22} />
        </div>
      )}
    </div>
  );
}

function StatusBadge({ status }: { status: string }) {
  const text = showStatus(status);
  const tone = { Airing: 'airing', Ended: 'ended', TBD: 'tbd', Upcoming: 'upcoming' }[text] ?? '';
  return <span className={`status-badge ${tone}`}>{text}</span>;
}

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
  const [backfill, setBackfill] = useState(true);
  const [followingId, setFollowingId] = useState<number | null>(null);
  const finder = useRef<ReturnType<typeof createShowFinder> | null>(null);
  useEscape(onClose);

  useEffect(() => {
    const f = createShowFinder(commands.searchTvmaze, setState);
    finder.current = f;
    return () => f.dispose();
  }, []);

  const follow = async (id: number) => {
    setFollowingId(id);
    await followShow(id, backfill);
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
      <div className="dialog" role="dialog" aria-label="Add show">
        <div className="dialog-head">
          <SearchIcon size={16} />
          <input
            autoFocus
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
        <label className="check backfill">
          <input type="checkbox" checked={backfill} onChange={(e) => setBackfill(e.target.checked)} />
          Also grab episodes that already aired — otherwise only new ones from now on
        </label>
      </div>
    </div>
  );
}

// ---- show panel ----

function Preview({ picks, onClose }: { picks: EpisodePick[]; onClose(): void }) {
  return (
    <div className="preview" aria-label="Preview">
      <div className="preview-head">
        <strong>{previewHeading(picks)}</strong>
        <button className="icon-btn" aria-label="Close preview" title="Close" onClick={onClose}>
          <X size={14} />
        </button>
      </div>
      {picks.length === 0 ? (
        <p className="quiet">Nothing wanted has a matching release right now — missing episodes are retried automatically on the schedule.</p>
      ) : (
        <ul>
          {picks.map((p, i) => (
            <li key={`${p.title}-${i}`} data-pick={p.title}>
              {p.isPack ? <Package size={13} /> : <span className="dot" />}
              <span className="code">{pickLabel(p)}</span>
              <span className="title mono" title={p.title}>
                {p.title}
              </span>
              <span className="mono">{formatSize(p.size)}</span>
              <span className="mono">{seedersText(p.seeders)}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function EpisodeLine({ show, ep }: { show: ShowSummary; ep: EpisodeRow }) {
  const setState = useUi((s) => s.setEpisodeState);
  const find = useUi((s) => s.findReleaseForEpisode);
  const code = episodeCode(ep.season, ep.number);
  return (
    <div className={`ep ${ep.state}`} data-episode={code} data-state={ep.state}>
      <span className={`dot st-${ep.state}`} title={episodeTip(ep)} aria-label={STATE_LABELS[ep.state]} />
      <span className="code mono">{code}</span>
      <span className="title" title={ep.title ?? undefined}>
        {ep.title || '—'}
      </span>
      <span className="date mono">{ep.airstamp ? ep.airstamp.slice(0, 10) : 'TBA'}</span>
      {ep.state !== 'upcoming' && (
        <span className="ep-acts">
          <button className="btn small" onClick={() => void find(show.name, ep)}>
            <SearchIcon size={12} /> Find a release
          </button>
          {ep.state === 'ignored' ? (
            <button className="btn small" onClick={() => void setState(ep, 'wanted')}>
              Mark as wanted
            </button>
          ) : (
            <button className="btn small" onClick={() => void setState(ep, 'ignored')}>
              Ignore
            </button>
          )}
        </span>
      )}
    </div>
  );
}

function SeasonBlock({ show, season, open, onToggle }: { show: ShowSummary; season: Season; open: boolean; onToggle(): void }) {
  const setSeason = useUi((s) => s.setSeasonState);
  const [busy, setBusy] = useState(false);
  const bulk = async (state: 'wanted' | 'ignored') => {
    setBusy(true);
    await setSeason(season.episodes, state);
    setBusy(false);
  };
  return (
    <section className="season" data-season={season.season}>
      <div className="season-head">
        <button className="season-toggle" aria-expanded={open} onClick={onToggle}>
          {open ? <ChevronDown size={15} /> : <ChevronRight size={15} />}
          <strong>Season {season.season}</strong>
          <span className="faint">{seasonLine(season)}</span>
        </button>
        {busy && <Spinner size={13} />}
        <button className="btn small" disabled={busy} onClick={() => void bulk('wanted')}>
          Want all
        </button>
        <button className="btn small" disabled={busy} onClick={() => void bulk('ignored')}>
          Ignore all
        </button>
      </div>
      {open && season.episodes.map((ep) => <EpisodeLine key={ep.tvmazeEpId} show={show} ep={ep} />)}
    </section>
  );
}

function ShowPanel({ show }: { show: ShowSummary }) {
  const episodes = useUi((s) => s.episodes);
  const selectShow = useUi((s) => s.selectShow);
  const refreshShow = useUi((s) => s.refreshShow);
  const previewGrabs = useUi((s) => s.previewGrabs);
  const picks = useUi((s) => s.preview);
  const previewing = useUi((s) => s.previewing);
  const closePreview = useUi((s) => s.closePreview);
  const unfollowShow = useUi((s) => s.unfollowShow);
  const [refreshing, setRefreshing] = useState(false);
  const [asking, setAsking] = useState(false);
  const [expanded, setExpanded] = useState<Record<number, boolean>>({});
  const close = () => selectShow(null);
  useEscape(close);

  const seasons = episodes ? groupSeasons(episodes) : [];
  const years = yearsText(show);

  return (
    <div className="overlay side" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <aside className="show-panel" role="dialog" aria-label={show.name}>
        <header className="panel-head">
          {show.posterUrl && isHttpUrl(show.posterUrl) && <img className="backdrop" src={show.posterUrl} alt="" aria-hidden />}
          <div className="panel-head-inner">
            <Poster url={show.posterUrl} className="medium" />
            <div className="panel-title">
              <h2>{show.name}</h2>
              <div className="meta">
                <StatusBadge status={show.status} />
                {show.network && <span>{show.network}</span>}
                {years && <span className="mono">{years}</span>}
                {show.imdbId && <ExtLink href={imdbUrl(show.imdbId)}>IMDb</ExtLink>}
              </div>
              <div className="counts">
                {show.downloaded} downloaded · {show.grabbed} grabbing · {show.wanted} wanted
              </div>
            </div>
            <button className="icon-btn close" aria-label="Close" title="Close" onClick={close}>
              <X size={16} />
            </button>
          </div>
        </header>
        <div className="panel-acts">
          <button
            className="btn small"
            disabled={refreshing}
            onClick={async () => {
              setRefreshing(true);
              await refreshShow();
              setRefreshing(false);
            }}
          >
            {refreshing ? <Spinner size={13} /> : <RefreshCw size={13} />} Refresh
          </button>
          <button
            className="btn small"
            title="Dry run: what would the scheduler grab for this show right now?"
            disabled={previewing}
            onClick={() => void previewGrabs()}
          >
            {previewing ? <Spinner size={13} /> : <Eye size={13} />} Preview grabs
          </button>
          <span className="grow" />
          {asking ? (
            <>
              <button className="btn small danger" onClick={() => void unfollowShow(show.tvmazeId)}>
                Really unfollow
              </button>
              <button className="btn small" onClick={() => setAsking(false)}>
                Keep
              </button>
            </>
          ) : (
            <button className="btn small" onClick={() => setAsking(true)}>
              <Trash2 size={13} /> Unfollow
            </button>
          )}
        </div>
        <div className="panel-body">
          {picks && <Preview picks={picks} onClose={closePreview} />}
          {episodes == null ? (
            <div className="quiet center">
              <Spinner />
            </div>
          ) : seasons.length === 0 ? (
            <p className="quiet">No regular episodes registered on TVmaze yet.</p>
          ) : (
            seasons.map((s, i) => (
              <SeasonBlock
                key={s.season}
                show={show}
                season={s}
                open={expanded[s.season] ?? i === 0}
                onToggle={() => setExpanded((x) => ({ ...x, [s.season]: !(x[s.season] ?? i === 0) }))}
              />
            ))
          )}
        </div>
      </aside>
    </div>
  );
}

export function ShowsView() {
  const watchShows = useUi((s) => s.watchShows);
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
        <div className="scroll">
          <Grid onAdd={() => setAdding(true)} />
        </div>
        {activityOpen && <ActivityPanel />}
      </div>
      {adding && <FollowDialog onClose={() => setAdding(false)} />}
      {selected && <ShowPanel key={selected.tvmazeId} show={selected} />}
    </>
  );
}
