import { useEffect, useRef } from 'react';
import { Bot, Download, House, Search, Settings, Tv, type LucideIcon } from 'lucide-react';
import { AccessGate, useAccess } from './AccessGate';
import { ErrorGuard } from '../components/ErrorGuard';
import { useFocusTrap } from '../components/useFocusTrap';
import { AgentView } from '../features/agent/AgentView';
import { DownloadsView } from '../features/downloads/DownloadsView';
import { IndexersView } from '../features/indexers/IndexersView';
import { SearchView } from '../features/search/SearchView';
import { SettingsView } from '../features/settings/SettingsView';
import { ShowsView, WantedBadge } from '../features/shows/ShowsView';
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

// A click leads to where the service is set up.
function StatusDot({ name, ok, detail }: { name: string; ok: boolean | null; detail: string | null }) {
  const cls = ok == null ? '' : ok ? 'ok' : 'bad';
  const tip = detail ?? `${name}: checking…`;
  return (
    <div
      className={`status-dot ${cls}`}
      title={tip}
      data-service={name}
      aria-label={tip}
      role="link"
      tabIndex={-1}
      onClick={() => store.getState().openConnections()}
    >
      <i />
    </div>
  );
}

// Nothing is set up yet: what Veltrin needs, and the way to Settings → Connections.
export function needsWelcome(config: { prowlarrApiKey: string } | null, dismissed: boolean): boolean {
  return config != null && config.prowlarrApiKey === '' && !dismissed;
}

function Welcome() {
  const open = useUi((s) => s.openConnections);
  const dismiss = useUi((s) => s.dismissWelcome);
  return (
    <div className="welcome">
      <section className="welcome-card" aria-label="Welcome">
        <h2>Welcome to Veltrin</h2>
        <p>Veltrin searches your indexers through Prowlarr and hands what you pick to qBittorrent. To start, it needs:</p>
        <ul>
          <li>
            <b>Prowlarr</b>: its address and API key (Prowlarr → Settings → General → API Key)
          </li>
          <li>
            <b>qBittorrent</b>: its Web UI address, and the username and password if it asks for a login
          </li>
        </ul>
        <div className="actions">
          <button className="btn primary" data-autofocus onClick={open}>
            Set up connections
          </button>
          <button className="btn" onClick={dismiss}>
            Not now
          </button>
        </div>
      </section>
    </div>
  );
}

function LeaveDialog() {
  const pending = useUi((s) => s.pendingView);
  if (!pending) return null;
  return <LeaveQuestion />;
}

function LeaveQuestion() {
  const resolve = useUi((s) => s.resolveLeave);
  const ref = useRef<HTMLDivElement>(null);
  useFocusTrap(ref, true, () => resolve('stay'));
  return (
    <div className="modal-back">
      <div ref={ref} className="modal" role="alertdialog" aria-modal="true" aria-labelledby="leave-title" aria-describedby="leave-text">
        <h3 id="leave-title">Leave Settings without saving?</h3>
        <p id="leave-text">Your changes in Settings are not saved yet. Leaving drops them.</p>
        <div className="actions">
          <button className="btn" data-autofocus onClick={() => resolve('stay')}>
            Keep editing
          </button>
          <button className="btn primary" onClick={() => resolve('discard')}>
            Discard changes
          </button>
        </div>
      </div>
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
            aria-keyshortcuts={`Control+${v.key}`}
            aria-current={view === v.id ? 'page' : undefined}
            onClick={() => setView(v.id)}
          >
            <v.icon size={19} />
            {v.id === 'shows' && <WantedBadge />}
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
  const welcome = useUi((s) => view === 'search' && needsWelcome(s.config, s.welcomeDismissed));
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

  // A page closed or reloaded with unsaved settings asks first.
  useEffect(() => {
    const onUnload = (e: BeforeUnloadEvent) => {
      if (!store.getState().hasUnsavedSettings()) return;
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', onUnload);
    return () => window.removeEventListener('beforeunload', onUnload);
  }, []);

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

  // A view that opens takes the focus to its main control (marked data-autofocus), else to its
  // heading: never to the page's body.
  const viewRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const root = viewRef.current;
    if (!root) return;
    const target =
      root.querySelector<HTMLElement>('[data-autofocus]') ?? root.querySelector<HTMLElement>('h1, h2') ?? root;
    if (!target.matches('input, textarea, select, button, a[href]') && !target.hasAttribute('tabindex'))
      target.setAttribute('tabindex', '-1');
    target.focus({ preventScroll: true });
  }, [view, welcome, live]);

  if (access !== 'ok') return <AccessGate access={access} />;

  return (
    <div className="frame">
      <Rail />
      <main className="main">
        <div className="view" data-view={active.id} ref={viewRef}>
          <ErrorGuard key={active.id} label={`The ${active.label} view`}>
            {welcome ? <Welcome /> : active.render()}
          </ErrorGuard>
        </div>
      </main>
      <LeaveDialog />
      <Toasts />
    </div>
  );
}
