// The side panel of one show: its seasons and episodes, search and grab inside it, its follow
// choices, its history, and the progress of what is downloading.
import { useEffect, useRef, useState } from 'react';
import {
  ChevronDown,
  ChevronRight,
  Eye,
  History,
  Info,
  Package,
  RefreshCw,
  Search as SearchIcon,
  SlidersHorizontal,
  Trash2,
  X,
} from 'lucide-react';
import { errorMessage } from '../../app/bridge';
import { isHttpUrl } from '../../app/commands';
import { useUi } from '../../app/store';
import { ExtLink } from '../../components/ExtLink';
import { Spinner } from '../../components/Spinner';
import { useFocusTrap } from '../../components/useFocusTrap';
import { formatSize, relativeTime } from '../../format';
import * as commands from './commands';
import type { EpisodeDownload, EpisodePick, EpisodeRow, HistoryEntry, MonitorChoice, ShowSummary } from './commands';
import { FollowChoices, choicesFolder, choicesQualityJson, type Choices } from './FollowChoices';
import { PanelReleases, usePanelSearch } from './PanelSearch';
import { Poster, StateLegend, StateMark, StatusBadge } from './parts';
import {
  STATE_LABELS,
  episodeCode,
  episodeTip,
  groupSeasons,
  imdbUrl,
  pickLabel,
  previewHeading,
  seasonLine,
  seedersText,
  yearsText,
  type Season,
} from './rules';
import {
  DEFAULT_MONITOR,
  downloadsByEpisode,
  historyLine,
  monitorLabel,
  parseQuality,
  percent,
  type SearchTarget,
} from './tv';

export const DOWNLOADS_POLL_MS = 5000;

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

function HistoryList({ entries }: { entries: HistoryEntry[] | null }) {
  if (entries == null)
    return (
      <div className="quiet">
        <Spinner size={13} />
      </div>
    );
  if (entries.length === 0) return <p className="quiet">Nothing grabbed or logged yet.</p>;
  const now = Date.now() / 1000;
  return (
    <ul className="history">
      {entries.map((h, i) => {
        const line = historyLine(h);
        return (
          <li key={`${h.ts}-${i}`} className={`h-${line.tone}`} data-history={line.tone}>
            <span className="when" title={new Date(h.ts * 1000).toLocaleString()}>
              {relativeTime(now - h.ts)}
            </span>
            <span className="h-text selectable">{line.text}</span>
            <span className="h-meta faint">{line.meta}</span>
          </li>
        );
      })}
    </ul>
  );
}

function useHistory(read: () => Promise<HistoryEntry[]>, key: string) {
  const [entries, setEntries] = useState<HistoryEntry[] | null>(null);
  const toast = useUi((s) => s.toast);
  useEffect(() => {
    let live = true;
    setEntries(null);
    read().then(
      (h) => live && setEntries(h),
      (e) => {
        if (!live) return;
        setEntries([]);
        toast(errorMessage(e), 'bad');
      },
    );
    return () => {
      live = false;
    };
    // Read again when the key changes, not when the reader (a new closure each render) does.
  }, [key]);
  return entries;
}

function EpisodeHistory({ ep }: { ep: EpisodeRow }) {
  const entries = useHistory(() => commands.getEpisodeHistory(ep.tvmazeEpId), `${ep.tvmazeEpId}:${ep.state}:${ep.grabbedTitle}`);
  return <HistoryList entries={entries} />;
}

function ShowHistory({ show }: { show: ShowSummary }) {
  const entries = useHistory(() => commands.getShowHistory(show.tvmazeId), `${show.tvmazeId}:${show.grabbed}:${show.downloaded}`);
  return (
    <div className="panel-section" role="region" aria-label="Show history">
      <h4>History</h4>
      <HistoryList entries={entries} />
    </div>
  );
}

function Download({ d }: { d: EpisodeDownload }) {
  return (
    <span className="ep-progress" title={`${d.name} · ${d.state}`}>
      <span className="bar" role="progressbar" aria-label="Download progress" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(d.progress * 100)}>
        <i style={{ width: percent(d.progress) }} />
      </span>
      <span className="mono">{percent(d.progress)}</span>
    </span>
  );
}

function EpisodeLine({
  show,
  ep,
  download,
  onSearch,
}: {
  show: ShowSummary;
  ep: EpisodeRow;
  download: EpisodeDownload | undefined;
  onSearch(t: SearchTarget): void;
}) {
  const setState = useUi((s) => s.setEpisodeState);
  const find = useUi((s) => s.findReleaseForEpisode);
  const [details, setDetails] = useState(false);
  const code = episodeCode(ep.season, ep.number);
  const label = STATE_LABELS[ep.state] ?? ep.state;
  return (
    <div className="ep-wrap" data-episode={code} data-state={ep.state}>
      <div
        className={`ep ${ep.state}`}
        tabIndex={0}
        role="group"
        aria-label={`${code} ${ep.title ?? ''}, ${label}`}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && e.target === e.currentTarget) setDetails(!details);
        }}
      >
        <StateMark state={ep.state} title={episodeTip(ep)} />
        <span className="code mono">{code}</span>
        <span className="title" title={ep.title ?? undefined}>
          {ep.title || '—'}
        </span>
        <span className={`st-label st-${ep.state}`}>{label}</span>
        {download && (ep.state === 'grabbed' || ep.state === 'downloaded') && <Download d={download} />}
        <span className="date mono">{ep.airstamp ? ep.airstamp.slice(0, 10) : 'TBA'}</span>
        <span className="ep-acts">
          {ep.state !== 'upcoming' && (
            <>
              <button className="btn small" onClick={() => onSearch({ season: ep.season, number: ep.number })}>
                <SearchIcon size={12} /> Search here
              </button>
              <button className="btn small" onClick={() => void find(show.name, ep)}>
                Find a release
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
            </>
          )}
          <button
            className="icon-btn"
            aria-label={`Details of ${code}`}
            title="Details"
            aria-expanded={details}
            onClick={() => setDetails(!details)}
          >
            <Info size={14} />
          </button>
        </span>
      </div>
      {details && (
        <div className="ep-details" role="region" aria-label={`${code} details`}>
          {ep.grabbedTitle && (
            <p>
              <span className="faint">Sent: </span>
              <span className="mono selectable" data-grabbed-title>
                {ep.grabbedTitle}
              </span>
            </p>
          )}
          {download && (
            <p>
              <span className="faint">In qBittorrent: </span>
              {download.name} · {download.state} · {percent(download.progress)}
            </p>
          )}
          <EpisodeHistory ep={ep} />
        </div>
      )}
    </div>
  );
}

function SeasonBlock({
  show,
  season,
  open,
  onToggle,
  downloads,
  onSearch,
}: {
  show: ShowSummary;
  season: Season;
  open: boolean;
  onToggle(): void;
  downloads: Map<number, EpisodeDownload>;
  onSearch(t: SearchTarget): void;
}) {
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
        {season.aired > 0 && (
          <button className="btn small" onClick={() => onSearch({ season: season.season, number: null })}>
            <SearchIcon size={12} /> Search here
          </button>
        )}
        <button className="btn small" disabled={busy} onClick={() => void bulk('wanted')}>
          Want all
        </button>
        <button className="btn small" disabled={busy} onClick={() => void bulk('ignored')}>
          Ignore all
        </button>
      </div>
      {open &&
        season.episodes.map((ep) => (
          <EpisodeLine key={ep.tvmazeEpId} show={show} ep={ep} download={downloads.get(ep.tvmazeEpId)} onSearch={onSearch} />
        ))}
    </section>
  );
}

const choicesOf = (show: ShowSummary): Choices => ({
  monitor: (show.monitor ?? DEFAULT_MONITOR) as MonitorChoice,
  quality: parseQuality(show.qualityJson),
  folder: show.savePathOverride ?? '',
});

function OptionsSection({ show }: { show: ShowSummary }) {
  const toast = useUi((s) => s.toast);
  const loadShows = useUi((s) => s.loadShows);
  const [value, setValue] = useState<Choices>(() => choicesOf(show));
  const [saving, setSaving] = useState(false);
  const saved = choicesOf(show);
  const dirty =
    choicesQualityJson(value) !== choicesQualityJson(saved) || choicesFolder(value) !== choicesFolder(saved);

  const change = async (next: Choices) => {
    setValue(next);
    if (next.monitor === value.monitor) return;
    try {
      await commands.setShowMonitor(show.tvmazeId, next.monitor);
      toast(`${show.name}: ${monitorLabel(next.monitor)}`, 'ok');
      await loadShows();
    } catch (e) {
      setValue((v) => ({ ...v, monitor: value.monitor }));
      toast(errorMessage(e), 'bad');
    }
  };
  const save = async () => {
    setSaving(true);
    try {
      await commands.setShowOptions(show.tvmazeId, choicesQualityJson(value), choicesFolder(value));
      toast(`${show.name}: options saved`, 'ok');
      await loadShows();
    } catch (e) {
      toast(errorMessage(e), 'bad');
    }
    setSaving(false);
  };
  return (
    <div className="panel-section" role="region" aria-label="Follow options">
      <h4>Follow options</h4>
      <FollowChoices value={value} onChange={(c) => void change(c)} />
      <div className="fc-save">
        <button className="btn primary small" disabled={!dirty || saving} onClick={() => void save()}>
          {saving && <Spinner size={12} />} Save quality and folder
        </button>
      </div>
    </div>
  );
}

// "Sat, Dec 19, 21:00" in local time.
function airingText(stamp: string | null): string | null {
  if (!stamp) return null;
  const t = Date.parse(stamp);
  if (Number.isNaN(t)) return null;
  return new Date(t).toLocaleString(undefined, { weekday: 'short', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

export function ShowPanel({ show }: { show: ShowSummary }) {
  const episodes = useUi((s) => s.episodes);
  const selectShow = useUi((s) => s.selectShow);
  const refreshShow = useUi((s) => s.refreshShow);
  const previewGrabs = useUi((s) => s.previewGrabs);
  const picks = useUi((s) => s.preview);
  const previewing = useUi((s) => s.previewing);
  const closePreview = useUi((s) => s.closePreview);
  const unfollowShow = useUi((s) => s.unfollowShow);
  const loadEpisodes = useUi((s) => s.loadEpisodes);
  const loadShows = useUi((s) => s.loadShows);
  const [refreshing, setRefreshing] = useState(false);
  const [asking, setAsking] = useState(false);
  const [section, setSection] = useState<'options' | 'history' | null>(null);
  const [expanded, setExpanded] = useState<Record<number, boolean>>({});
  const [downloads, setDownloads] = useState<Map<number, EpisodeDownload>>(new Map());
  const search = usePanelSearch(show);
  const [backdropShown, setBackdropShown] = useState(false);
  const ref = useRef<HTMLElement>(null);
  const close = () => selectShow(null);
  useFocusTrap(ref, true, close);

  // What qBittorrent does with the show's grabbed episodes, read while the panel is open.
  const grabbedKey = episodes?.filter((e) => e.state === 'grabbed').length ?? 0;
  useEffect(() => {
    let live = true;
    const read = () =>
      commands.getEpisodeDownloads(show.tvmazeId).then(
        (list) => live && setDownloads(downloadsByEpisode(list)),
        () => undefined,
      );
    void read();
    const timer = setInterval(read, DOWNLOADS_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [show.tvmazeId, grabbedKey]);

  const seasons = episodes ? groupSeasons(episodes) : [];
  const years = yearsText(show);
  const next = airingText(show.nextAirstamp);
  const runSearch = (t: SearchTarget) => {
    setExpanded((x) => ({ ...x, [t.season]: true }));
    void search.run(t);
    ref.current?.querySelector('.panel-body')?.scrollTo({ top: 0 });
  };

  return (
    <div className="overlay side" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <aside className="show-panel" role="dialog" aria-modal="true" aria-label={show.name} ref={ref} tabIndex={-1}>
        <header className="panel-head">
          {show.posterUrl && isHttpUrl(show.posterUrl) && (
            <img
              className={`backdrop ${backdropShown ? '' : 'loading'}`}
              src={show.posterUrl}
              alt=""
              aria-hidden
              onLoad={() => setBackdropShown(true)}
              onError={() => setBackdropShown(false)}
            />
          )}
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
              <div className="counts next-airing" data-next-airing>
                {next ? `Next airing: ${next}` : 'No next airing announced'} · Monitor: {monitorLabel(show.monitor)}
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
          <button
            className={`btn small ${section === 'options' ? 'on' : ''}`}
            aria-pressed={section === 'options'}
            onClick={() => setSection(section === 'options' ? null : 'options')}
          >
            <SlidersHorizontal size={13} /> Options
          </button>
          <button
            className={`btn small ${section === 'history' ? 'on' : ''}`}
            aria-pressed={section === 'history'}
            onClick={() => setSection(section === 'history' ? null : 'history')}
          >
            <History size={13} /> History
          </button>
          <span className="grow" />
          {asking ? (
            <>
              <button className="btn small danger" onClick={() => void unfollowShow(show.tvmazeId)}>
                Really unfollow
              </button>
              {/* Keeping the show is the safe answer: it has the focus. */}
              <button className="btn small" autoFocus onClick={() => setAsking(false)}>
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
          {section === 'options' && <OptionsSection show={show} />}
          {section === 'history' && <ShowHistory show={show} />}
          {search.state && (
            <PanelReleases
              key={`${search.state.target.season}:${search.state.target.number}`}
              show={show}
              state={search.state}
              onClose={() => {
                search.close();
                // The closed list held the focus: keep it in the panel.
                ref.current?.focus();
              }}
              onGrabbed={async () => {
                await Promise.all([loadEpisodes(), loadShows()]);
              }}
            />
          )}
          {picks && <Preview picks={picks} onClose={closePreview} />}
          <StateLegend />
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
                downloads={downloads}
                onSearch={runSearch}
              />
            ))
          )}
        </div>
      </aside>
    </div>
  );
}
