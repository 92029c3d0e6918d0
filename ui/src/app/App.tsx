import { useEffect } from 'react';
import { Bot, Download, House, Search, Settings, Tv, type LucideIcon } from 'lucide-react';
import { AccessGate, useAccess } from './AccessGate';
import { ErrorGuard } from '../components/ErrorGuard';
import { AgentView } from '../features/agent/AgentView';
import { DownloadsView } from '../features/downloads/DownloadsView';
import { IndexersView } from '../features/indexers/IndexersView';
import { SearchView } from '../features/search/SearchView';
import { SettingsView } from '../features/settings/SettingsView';
import { ShowsView } from '../features/shows/ShowsView';
import type { ViewId } from './shell';
import { store, useUi } from './store';
import { Toasts } from './Toasts';

interface ViewDef {
  id: ViewId;
  label: string;
  key: number;
  icon: LucideIcon;
  render(): React.ReactNode;
}

// Rail order and Ctrl+number of each view.
export const VIEWS: readonly ViewDef[] = [
  { id: 'search', label: 'Search', key: 1, icon: Search, render: () => <SearchView /> },
  { id: 'agent', label: 'Agent', key: 2, icon: Bot, render: () => <AgentView /> },
  { id: 'shows', label: 'Shows', key: 3, icon: Tv, render: () => <ShowsView /> },
  { id: 'downloads', label: 'Downloads', key: 4, icon: Download, render: () => <DownloadsView /> },
  { id: 'settings', label: 'Settings', key: 5, icon: Settings, render: () => <SettingsView indexersPanel={<IndexersView />} /> },
];

const STATUS_POLL_MS = 30_000;

function StatusDot({ name, ok, detail }: { name: string; ok: boolean | null; detail: string | null }) {
  const cls = ok == null ? '' : ok ? 'ok' : 'bad';
  const tip = detail ?? `${name}: checking…`;
  return (
    <div className={`status-dot ${cls}`} title={tip} data-service={name} aria-label={tip}>
      <i />
    </div>
  );
}

function Rail() {
  const view = useUi((s) => s.view);
  const setView = useUi((s) => s.setView);
  const goHome = useUi((s) => s.goHome);
  const status = useUi((s) => s.status);
  return (
    <nav className="rail">
      <button className="rail-btn rail-home" data-tip="Home" aria-label="Home" onClick={goHome}>
        <House size={19} />
      </button>
      {VIEWS.map((v) => {
        const tip = `${v.label} (Ctrl+${v.key})`;
        return (
          <button
            key={v.id}
            className={`rail-btn ${view === v.id ? 'active' : ''}`}
            data-tip={tip}
            aria-label={tip}
            aria-current={view === v.id ? 'page' : undefined}
            onClick={() => setView(v.id)}
          >
            <v.icon size={19} />
          </button>
        );
      })}
      <div className="rail-spacer" />
      <StatusDot name="Prowlarr" ok={status ? status.prowlarrOk : null} detail={status ? status.prowlarrDetail : null} />
      <StatusDot name="qBittorrent" ok={status ? status.qbitOk : null} detail={status ? status.qbitDetail : null} />
    </nav>
  );
}

export function viewForKey(e: Pick<KeyboardEvent, 'ctrlKey' | 'shiftKey' | 'altKey' | 'key' | 'code'>): ViewId | null {
  if (!e.ctrlKey || e.shiftKey || e.altKey) return null;
  const digit = /^Digit([1-5])$/.exec(e.code)?.[1] ?? (/^[1-5]$/.test(e.key) ? e.key : null);
  if (!digit) return null;
  return VIEWS.find((v) => v.key === Number(digit))?.id ?? null;
}

export function App() {
  const view = useUi((s) => s.view);
  const active = VIEWS.find((v) => v.id === view) ?? VIEWS[0]!;
  const access = useAccess();
  const live = access === 'ok';

  useEffect(() => {
    if (!live) return;
    const s = store.getState();
    void s.loadInfo();
    void s.loadConfig().then(() => store.getState().refreshStatus());
    const timer = setInterval(() => void store.getState().refreshStatus(), STATUS_POLL_MS);
    return () => clearInterval(timer);
  }, [live]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const target = viewForKey(e);
      if (!target) return;
      e.preventDefault();
      store.getState().setView(target);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  if (access !== 'ok') return <AccessGate access={access} />;

  return (
    <div className="frame">
      <Rail />
      <main className="main">
        <div className="view" data-view={active.id}>
          <ErrorGuard key={active.id} label={`The ${active.label} view`}>
            {active.render()}
          </ErrorGuard>
        </div>
      </main>
      <Toasts />
    </div>
  );
}
