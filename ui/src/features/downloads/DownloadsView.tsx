import { useLayoutEffect } from 'react';
import { ArrowDown, ArrowUp, FolderOpen, Inbox, Pause, Play, PlugZap, Trash2, TriangleAlert } from 'lucide-react';
import { store, useUi } from '../../app/store';
import { Segmented } from '../../components/Segmented';
import {
  formatPercent,
  formatRemaining,
  formatSize,
  formatSpeed,
  isStopped,
  stateGroup,
  stateLabel,
} from '../../format';
import type { Torrent } from './commands';
import type { Scope } from './slice';
import { ScopeNote } from '../../components/ScopeNote';
import { ServiceError } from '../../components/ServiceError';

const SCOPES = [
  ['veltrin', 'Veltrin'],
  ['all', 'Everything'],
] as const satisfies readonly (readonly [Scope, string])[];

function TorrentCard({ t }: { t: Torrent }) {
  const act = useUi((s) => s.torrentAction);
  const openFolder = useUi((s) => s.openTorrentFolder);
  const group = stateGroup(t.state);
  const stopped = isStopped(t.state);
  const done = t.size * (t.progress || 0);
  const pct = Math.min(100, Math.max(0, (t.progress || 0) * 100));
  return (
    <div className="card" data-hash={t.hash} data-state={t.state}>
      <div className="tcard">
        <div className="info">
          <div className="name" title={t.name}>
            {t.name}
          </div>
          <div className="meta">
            <span className={`g-${group}`} data-label>
              {stateLabel(t.state)}
            </span>
            <span className="mono">
              {formatSize(done)} / {formatSize(t.size)}
            </span>
            {group === 'active' && t.dlspeed > 0 && (
              <>
                <span className="mono">{formatSpeed(t.dlspeed)}</span>
                <span className="mono">eta {formatRemaining(t.eta)}</span>
              </>
            )}
            {group === 'done' && <span className="mono">ratio {(t.ratio ?? 0).toFixed(2)}</span>}
            <span className="path" title={t.save_path}>
              {t.save_path}
            </span>
          </div>
        </div>
        <div className="acts">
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
          <button
            className="icon-btn"
            title="Remove (keeps files)"
            aria-label="Remove (keeps files)"
            onClick={() => void act(t, 'delete')}
          >
            <Trash2 size={15} />
          </button>
        </div>
        <div className="pct">{formatPercent(t.progress)}</div>
      </div>
      <div className={`bar ${group}`} style={{ width: `${pct}%` }} />
    </div>
  );
}

function PlaceholderCards() {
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

export function DownloadsView() {
  const scope = useUi((s) => s.downloadsScope);
  const setScope = useUi((s) => s.setDownloadsScope);
  const data = useUi((s) => s.downloads);
  const error = useUi((s) => s.downloadsError);

  useLayoutEffect(() => store.getState().watchDownloads(), []);

  let body;
  if (error && data)
    body = (
      <>
        <div className="strip" role="alert">
          <TriangleAlert size={15} />
          qBittorrent didn't answer the last check — showing the previous state
        </div>
        {data.torrents.map((t) => (
          <TorrentCard key={t.hash} t={t} />
        ))}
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
  else if (!data) body = <PlaceholderCards />;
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
  else body = data.torrents.map((t) => <TorrentCard key={t.hash} t={t} />);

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
      <div className="scroll" style={{ display: 'flex', flexDirection: 'column' }}>
        {body}
      </div>
    </>
  );
}
