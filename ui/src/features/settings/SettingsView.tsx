import { useEffect, useLayoutEffect, useRef, type ReactNode } from 'react';
import { Bot, Check, Download, Layers, MonitorCog, Plug, Tv, X } from 'lucide-react';
import { mode } from '../../app/bridge';
import { store, useUi } from '../../app/store';
import { Card, CheckBox, Choice, Field, NumberInput, ResultLine, TextInput } from '../../components/Form';
import { Spinner } from '../../components/Spinner';
import { nonNegativeOrZero, numberOrZero, schedulerMinutes } from '../../format';
import type { Config, ConnectionStatus, QualityProfile } from './commands';
import { categoryChange, isUnsaved, toggleResolution, type TabId } from './slice';

const TABS: readonly { id: TabId; label: string; icon: typeof Plug }[] = [
  { id: 'connections', label: 'Connections', icon: Plug },
  { id: 'indexers', label: 'Indexers', icon: Layers },
  { id: 'grabbing', label: 'Grabbing', icon: Download },
  { id: 'following', label: 'Following', icon: Tv },
  { id: 'agent', label: 'Agent', icon: Bot },
  { id: 'app', label: 'App', icon: MonitorCog },
];

const RESOLUTIONS = ['2160p', '1080p', '720p', '480p'] as const;

type Patch = (p: Partial<Config>) => void;
type QPatch = (p: Partial<QualityProfile>) => void;

function ConnectionsTab({ c, patch, result }: { c: Config; patch: Patch; result: ConnectionStatus | null }) {
  return (
    <>
      <Card title="Prowlarr" sub="Indexer aggregator — Veltrin searches through it">
        <Field label="URL">
          <TextInput mono value={c.prowlarrUrl} placeholder="http://127.0.0.1:9696" onChange={(v) => patch({ prowlarrUrl: v })} />
        </Field>
        <Field label="API key" hint="Prowlarr → Settings → General → API Key">
          <TextInput mono password value={c.prowlarrApiKey} onChange={(v) => patch({ prowlarrApiKey: v })} />
        </Field>
        {result && <ResultLine ok={result.prowlarrOk} text={result.prowlarrDetail} service="prowlarr" address={c.prowlarrUrl} />}
      </Card>
      <Card title="qBittorrent" sub="Where grabbed releases are sent">
        <Field label="WebUI URL">
          <TextInput mono value={c.qbitUrl} placeholder="http://127.0.0.1:8080" onChange={(v) => patch({ qbitUrl: v })} />
        </Field>
        <div className="row2">
          <Field label="Username" hint="Blank if localhost auth is bypassed">
            <TextInput value={c.qbitUsername} onChange={(v) => patch({ qbitUsername: v })} />
          </Field>
          <Field label="Password">
            <TextInput password value={c.qbitPassword} onChange={(v) => patch({ qbitPassword: v })} />
          </Field>
        </div>
        {result && <ResultLine ok={result.qbitOk} text={result.qbitDetail} service="qbit" address={c.qbitUrl} />}
      </Card>
    </>
  );
}

// Shown while the category differs from the saved one: what happens to the torrents already in
// the old category.
function CategoryMove({ saved, draft }: { saved: Config | null; draft: Config }) {
  const move = useUi((s) => s.moveOldCategory);
  const setMove = useUi((s) => s.setMoveOldCategory);
  const change = categoryChange(saved, draft);
  if (!change) return null;
  const to = change.to === '' ? 'no category' : `“${change.to}”`;
  return (
    <div className="category-move" role="note">
      <CheckBox
        label={`On save, move Veltrin's torrents from “${change.from}” to ${to}`}
        checked={move}
        onChange={setMove}
      />
      {!move && (
        <span className="hint warn">
          Torrents already in “{change.from}” stay there, and the Downloads view's Veltrin scope no longer lists them.
        </span>
      )}
    </div>
  );
}

function GrabbingTab({ c, patch }: { c: Config; patch: Patch }) {
  const saved = useUi((s) => s.config);
  return (
    <Card title="Grabbing" sub="How releases are handed over">
      <Field label="Category tag" hint="Lets the Downloads view show only Veltrin's grabs">
        <TextInput mono value={c.qbitCategory} onChange={(v) => patch({ qbitCategory: v })} />
      </Field>
      <CategoryMove saved={saved} draft={c} />
      <CheckBox label="Add torrents paused" checked={c.addPaused} onChange={(v) => patch({ addPaused: v })} />
      <div className="row2">
        <Field label="Movies save path" hint="Blank = qBittorrent default">
          <TextInput mono value={c.savePathMovies} placeholder="~/Videos/Movies" onChange={(v) => patch({ savePathMovies: v })} />
        </Field>
        <Field label="TV save path" hint="Blank = qBittorrent default">
          <TextInput mono value={c.savePathTv} placeholder="~/Videos/TV" onChange={(v) => patch({ savePathTv: v })} />
        </Field>
      </div>
      <Field
        label="Seeding after download"
        hint={c.seedPolicy === 'none' ? 'Note: not seeding hurts your ratio on private trackers' : undefined}
        hintWarn
      >
        <Choice
          value={c.seedPolicy}
          options={[
            ['default', "Seed per qBittorrent's settings"],
            ['ratio', 'Seed to a ratio, then stop'],
            ['none', "Don't seed — stop when complete"],
          ]}
          onChange={(v) => patch({ seedPolicy: v })}
        />
      </Field>
      {c.seedPolicy === 'ratio' && (
        <Field label="Stop at ratio" hint="1.0 = give back what you took">
          <NumberInput value={c.seedRatio} parse={nonNegativeOrZero} onChange={(n) => patch({ seedRatio: n })} />
        </Field>
      )}
    </Card>
  );
}

function FollowingTab({ c, patch, qpatch }: { c: Config; patch: Patch; qpatch: QPatch }) {
  const q = c.defaultQuality;
  return (
    <Card title="Following" sub="How followed shows are grabbed by the scheduler">
      <div className="fld">
        <span>Allowed resolutions</span>
        <div className="quick" role="group" aria-label="Allowed resolutions">
          {RESOLUTIONS.map((r) => (
            <button
              key={r}
              className={`chip ${q.resolutions.includes(r) ? 'on' : ''}`}
              aria-pressed={q.resolutions.includes(r)}
              onClick={() => qpatch({ resolutions: toggleResolution(q.resolutions, r) })}
            >
              {r}
            </button>
          ))}
        </div>
        <span className="hint">Releases with an unrecognized resolution still qualify; ranking prefers the good ones.</span>
      </div>
      <div className="row2">
        <Field label="Codec preference">
          <Choice
            value={q.codec}
            options={[
              ['prefer-x265', 'Prefer x265'],
              ['prefer-x264', 'Prefer x264'],
              ['any', 'No preference'],
            ]}
            onChange={(v) => qpatch({ codec: v })}
          />
        </Field>
        <Field label="Max size per episode" hint="0 = no limit. Packs get size × episodes.">
          <NumberInput value={q.maxSizeGb} parse={numberOrZero} onChange={(n) => qpatch({ maxSizeGb: n })} />
        </Field>
      </div>
      <Field label="Check every (minutes)" hint="5 minutes minimum">
        <NumberInput value={c.schedulerMinutes} parse={schedulerMinutes} onChange={(n) => patch({ schedulerMinutes: n })} />
      </Field>
      <CheckBox
        label="Prefer season packs when several episodes are missing"
        checked={q.allowSeasonPacks}
        onChange={(v) => qpatch({ allowSeasonPacks: v })}
      />
      <CheckBox label="Desktop notification on grab" checked={c.notifyOnGrab} onChange={(v) => patch({ notifyOnGrab: v })} />
    </Card>
  );
}

function ModelField({ value, models, onChange }: { value: string; models: string[] | null; onChange(v: string): void }) {
  if (!models || models.length === 0)
    return <TextInput mono value={value} placeholder="model name" onChange={onChange} />;
  const names = models.includes(value) ? models : [value, ...models];
  return (
    <select className="field mono" value={value} onChange={(e) => onChange(e.target.value)}>
      {names.map((m) => (
        <option key={m} value={m}>
          {m}
        </option>
      ))}
    </select>
  );
}

const yesNo = (b: boolean) => (b ? 'yes' : 'no');

// "Test agent": asks the endpoint as the form has it, and says what it offers.
function AgentTest() {
  const testing = useUi((s) => s.agentTesting);
  const result = useUi((s) => s.agentTestResult);
  const test = useUi((s) => s.testAgent);
  const ok = result != null && result.chat;
  return (
    <div className="agent-test">
      <button className="btn small" disabled={testing} onClick={() => void test()}>
        {testing && <Spinner />}
        Test agent
      </button>
      {result && (
        <div className="agent-test-result" role="status">
          <div className={`result-line ${ok ? 'ok' : 'bad'}`}>
            {ok ? <Check size={14} /> : <X size={14} />}
            <span className="selectable">{result.message}</span>
          </div>
          {result.models.length > 0 && (
            <p className="hint selectable">
              {result.models.length === 1 ? '1 model' : `${result.models.length} models`}: <span className="mono">{result.models.join(', ')}</span>
            </p>
          )}
          {result.model && (
            <p className="hint agent-support">
              <span className="mono">{result.model}</span>: chat completions {yesNo(result.chat)} · tools {yesNo(result.tools)} · streaming{' '}
              {yesNo(result.streaming)}
            </p>
          )}
          {result.detail && (
            <details className="service-error-raw">
              <summary>Details</summary>
              <code className="selectable">{result.detail}</code>
            </details>
          )}
        </div>
      )}
    </div>
  );
}

function AgentTab({ c, patch, models }: { c: Config; patch: Patch; models: string[] | null }) {
  return (
    <Card title="Agent" sub="The AI that runs briefs and chat — your own model endpoint">
      <Field label="OpenAI-compatible endpoint" hint="Ollama works out of the box">
        <TextInput mono value={c.agentBaseUrl} placeholder="http://127.0.0.1:11434" onChange={(v) => patch({ agentBaseUrl: v })} />
      </Field>
      <Field label="API key" hint="Only for endpoints that need one; sent to this endpoint alone">
        <TextInput mono password value={c.agentApiKey} onChange={(v) => patch({ agentApiKey: v })} />
      </Field>
      <Field label="Model">
        <ModelField value={c.agentModel} models={models} onChange={(v) => patch({ agentModel: v })} />
      </Field>
      <AgentTest />
      <Field label="Dead-swarm medic" hint="When a grab sits peerless for an hour, find a live release of the same content">
        <Choice
          value={c.medicMode}
          options={[
            ['propose', 'Propose a replacement for approval'],
            ['auto', 'Swap automatically'],
            ['off', 'Off — just pause and tell me'],
          ]}
          onChange={(v) => patch({ medicMode: v })}
        />
      </Field>
      <Field label="Free-disk floor" hint="Agent refuses to grab below this">
        <div className="inline-unit">
          <NumberInput value={c.agentMinFreeDiskGb} parse={numberOrZero} onChange={(n) => patch({ agentMinFreeDiskGb: n })} />
          <span className="hint">GB</span>
        </div>
      </Field>
      <CheckBox
        label="Agent enabled (chat, scheduled briefs, medic)"
        checked={c.agentEnabled}
        onChange={(v) => patch({ agentEnabled: v })}
      />
    </Card>
  );
}

function AppTab({ c, patch }: { c: Config; patch: Patch }) {
  const autostart = useUi((s) => s.autostart);
  const change = useUi((s) => s.changeAutostart);
  useLayoutEffect(() => void store.getState().loadAutostart(), []);
  return (
    <Card title="App" sub="Tray behavior and startup">
      <CheckBox
        label="Closing the window hides to tray (keeps the scheduler running)"
        checked={c.closeToTray}
        onChange={(v) => patch({ closeToTray: v })}
      />
      <CheckBox
        label="Start at login"
        checked={autostart ?? false}
        disabled={autostart == null}
        busy={autostart == null}
        title={mode() === 'desktop' ? undefined : 'Only meaningful in the desktop app'}
        onChange={(v) => void change(v)}
      />
    </Card>
  );
}

// The Indexers tab's panel comes from the frame, which composes the features.
export function SettingsView({ indexersPanel }: { indexersPanel: ReactNode }) {
  const config = useUi((s) => s.config);
  const info = useUi((s) => s.info);
  const edited = useUi((s) => s.draft);
  const patch = useUi((s) => s.patchDraft);
  const qpatch = useUi((s) => s.patchQuality);
  const saveDraft = useUi((s) => s.saveDraft);
  const tab = useUi((s) => s.settingsTab);
  const setTab = useUi((s) => s.setSettingsTab);
  const testing = useUi((s) => s.testing);
  const testResult = useUi((s) => s.testResult);
  const test = useUi((s) => s.testSettings);
  const models = useUi((s) => s.models);
  const confirmSave = useUi((s) => s.confirmSave);
  const saveAnyway = useUi((s) => s.saveAnyway);

  useLayoutEffect(() => store.getState().openSettings(), []);

  // Opening Settings puts the focus in the first field, once the settings are there.
  const cards = useRef<HTMLDivElement>(null);
  const ready = edited != null;
  useEffect(() => {
    const first = ready ? cards.current?.querySelector<HTMLElement>('input, select, textarea') : null;
    if (!first) return;
    first.setAttribute('data-autofocus', '');
    const at = document.activeElement;
    if (!at || at === document.body || at.matches('.settings-head h2')) first.focus({ preventScroll: true });
    // Only when the view opens: later tab switches keep the focus on the tab.
  }, [ready]);

  const unsaved = isUnsaved(edited, config);

  let content: ReactNode;
  if (!edited) content = <div className="hint">Loading settings…</div>;
  else if (tab === 'connections') content = <ConnectionsTab c={edited} patch={patch} result={testResult} />;
  else if (tab === 'indexers') content = indexersPanel;
  else if (tab === 'grabbing') content = <GrabbingTab c={edited} patch={patch} />;
  else if (tab === 'following') content = <FollowingTab c={edited} patch={patch} qpatch={qpatch} />;
  else if (tab === 'agent') content = <AgentTab c={edited} patch={patch} models={models} />;
  else content = <AppTab c={edited} patch={patch} />;

  return (
    <>
      <header className="settings-head">
        <h2>Settings</h2>
        <p>
          Stored locally in <span className="mono selectable">{info?.configPath ?? '…'}</span>
        </p>
      </header>
      <nav className="tabs" role="tablist">
        {TABS.map((t) => (
          <button key={t.id} role="tab" aria-selected={tab === t.id} className={tab === t.id ? 'on' : ''} onClick={() => setTab(t.id)}>
            <t.icon size={14} />
            {t.label}
          </button>
        ))}
      </nav>
      <div className="scroll">
        <div className="cards" ref={cards}>
          {content}
        </div>
      </div>
      <footer className="footer">
        <button className="btn primary" disabled={!unsaved} onClick={() => void saveDraft()}>
          Save changes
        </button>
        {tab === 'connections' && (
          <button className="btn" disabled={testing || !edited} onClick={() => void test()}>
            {testing && <Spinner />}
            {unsaved ? 'Save & test connections' : 'Test connections'}
          </button>
        )}
        {confirmSave && unsaved && (
          <span className="save-confirm" role="alert">
            The test failed — nothing was saved.
            <button className="btn small" onClick={() => void saveAnyway()}>
              Save anyway
            </button>
          </span>
        )}
        {unsaved && <span className="unsaved">Unsaved changes</span>}
      </footer>
    </>
  );
}
