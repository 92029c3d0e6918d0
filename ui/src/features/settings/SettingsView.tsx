import { useEffect, useMemo, useState, type ReactNode } from 'react';
import { Bot, Check, ChevronDown, ChevronRight, Download, Layers, MonitorCog, Plug, Trash2, Tv, X } from 'lucide-react';
import * as bridge from '../../app/bridge';
import { errorMessage } from '../../app/bridge';
import * as indexerCommands from '../indexers/commands';
import * as commands from './commands';
import { Spinner } from '../../components/Spinner';
import { nonNegativeOrZero, numberOrZero, schedulerMinutes } from '../../format';
import { store, useUi } from '../../app/store';
import type { IndexerDef, ProwlarrIndexer } from '../indexers/commands';
import type { Config, ConnectionStatus, QualityProfile } from './commands';

type TabId = 'connections' | 'indexers' | 'grabbing' | 'following' | 'agent' | 'app';

const TABS: readonly { id: TabId; label: string; icon: typeof Plug }[] = [
  { id: 'connections', label: 'Connections', icon: Plug },
  { id: 'indexers', label: 'Indexers', icon: Layers },
  { id: 'grabbing', label: 'Grabbing', icon: Download },
  { id: 'following', label: 'Following', icon: Tv },
  { id: 'agent', label: 'Agent', icon: Bot },
  { id: 'app', label: 'App', icon: MonitorCog },
];

export const QUICK_ADD: readonly { name: string; anime?: boolean }[] = [
  { name: 'TorrentDownloads' },
  { name: 'Torrent[CORE]' },
  { name: 'TorrentsCSV' },
  { name: 'Uindex' },
  { name: 'MagnetDownload' },
  { name: 'TorrentProject2' },
  { name: 'knaben.org' },
  { name: 'bitsearch.to' },
  { name: 'nyaa.si', anime: true },
  { name: 'SubsPlease', anime: true },
  { name: 'Anidex', anime: true },
];

const RESOLUTIONS = ['2160p', '1080p', '720p', '480p'] as const;

type Patch = (p: Partial<Config>) => void;
type QPatch = (p: Partial<QualityProfile>) => void;

function Card({ title, sub, children }: { title: string; sub: string; children: ReactNode }) {
  return (
    <section className="scard" aria-label={title}>
      <h3>{title}</h3>
      <div className="sub">{sub}</div>
      {children}
    </section>
  );
}

function Field({ label, hint, hintWarn, children }: { label: string; hint?: string; hintWarn?: boolean; children: ReactNode }) {
  return (
    <label className="fld">
      <span>{label}</span>
      {children}
      {hint && <span className={`hint ${hintWarn ? 'warn' : ''}`}>{hint}</span>}
    </label>
  );
}

function TextInput({
  value,
  onChange,
  mono,
  password,
  placeholder,
}: {
  value: string;
  onChange(v: string): void;
  mono?: boolean;
  password?: boolean;
  placeholder?: string;
}) {
  return (
    <input
      className={`field ${mono ? 'mono' : ''}`}
      type={password ? 'password' : 'text'}
      value={value}
      placeholder={placeholder}
      spellCheck={false}
      autoComplete="off"
      onChange={(e) => onChange(e.target.value)}
    />
  );
}

// A text field holding a number: what is typed stays as typed, the working copy gets the
// number the field's rule reads from it.
function NumberInput({ value, parse, onChange }: { value: number; parse(text: string): number; onChange(n: number): void }) {
  const [text, setText] = useState(String(value));
  useEffect(() => {
    if (parse(text) !== value) setText(String(value));
    // Only an outside change of the value rewrites the text.
  }, [value]);
  return (
    <input
      className="field mono"
      inputMode="decimal"
      value={text}
      onChange={(e) => {
        setText(e.target.value);
        onChange(parse(e.target.value));
      }}
    />
  );
}

function CheckBox({ label, checked, onChange, disabled, title, busy }: {
  label: string;
  checked: boolean;
  onChange(v: boolean): void;
  disabled?: boolean;
  title?: string;
  busy?: boolean;
}) {
  return (
    <label className={`check ${busy ? 'busy' : ''}`} title={title}>
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}

function Choice({ value, options, onChange }: { value: string; options: readonly (readonly [string, string])[]; onChange(v: string): void }) {
  const known = options.some(([v]) => v === value);
  return (
    <select className="field" value={value} onChange={(e) => onChange(e.target.value)}>
      {!known && <option value={value}>{value}</option>}
      {options.map(([v, label]) => (
        <option key={v} value={v}>
          {label}
        </option>
      ))}
    </select>
  );
}

function ResultLine({ ok, text }: { ok: boolean; text: string }) {
  return (
    <div className={`result-line ${ok ? 'ok' : 'bad'}`} role="status">
      {ok ? <Check size={14} /> : <X size={14} />}
      <span className="selectable">{text}</span>
    </div>
  );
}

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
        {result && <ResultLine ok={result.prowlarrOk} text={result.prowlarrDetail} />}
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
        {result && <ResultLine ok={result.qbitOk} text={result.qbitDetail} />}
      </Card>
    </>
  );
}

function GrabbingTab({ c, patch }: { c: Config; patch: Patch }) {
  return (
    <Card title="Grabbing" sub="How releases are handed over">
      <Field label="Category tag" hint="Lets the Downloads view show only Veltrin's grabs">
        <TextInput mono value={c.qbitCategory} onChange={(v) => patch({ qbitCategory: v })} />
      </Field>
      <CheckBox label="Add torrents paused" checked={c.addPaused} onChange={(v) => patch({ addPaused: v })} />
      <div className="row2">
        <Field label="Movies save path" hint="Blank = qBittorrent default">
          <TextInput mono value={c.savePathMovies} placeholder="D:\Media\Movies" onChange={(v) => patch({ savePathMovies: v })} />
        </Field>
        <Field label="TV save path" hint="Blank = qBittorrent default">
          <TextInput mono value={c.savePathTv} placeholder="D:\Media\TV" onChange={(v) => patch({ savePathTv: v })} />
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

export function toggleResolution(list: readonly string[], value: string): string[] {
  return list.includes(value) ? list.filter((r) => r !== value) : [...list, value];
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
      <CheckBox label="Windows notification on grab" checked={c.notifyOnGrab} onChange={(v) => patch({ notifyOnGrab: v })} />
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

function AgentTab({ c, patch, models }: { c: Config; patch: Patch; models: string[] | null }) {
  return (
    <Card title="Agent" sub="The AI that runs briefs and chat — your own model endpoint">
      <Field label="OpenAI-compatible endpoint" hint="Ollama works out of the box">
        <TextInput mono value={c.agentBaseUrl} placeholder="http://192.168.1.10:11434" onChange={(v) => patch({ agentBaseUrl: v })} />
      </Field>
      <Field label="Model">
        <ModelField value={c.agentModel} models={models} onChange={(v) => patch({ agentModel: v })} />
      </Field>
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
  const [autostart, setAutostartState] = useState<boolean | null>(null);
  useEffect(() => {
    let live = true;
    commands
      .getAutostart()
      .then((v) => live && setAutostartState(v === true))
      .catch(() => live && setAutostartState(false));
    return () => {
      live = false;
    };
  }, []);
  const change = async (v: boolean) => {
    const toast = store.getState().toast;
    try {
      await commands.setAutostart(v);
      setAutostartState(v);
      toast(v ? 'Veltrin will start with Windows' : 'Autostart disabled', 'ok');
    } catch (e) {
      toast(errorMessage(e), 'bad');
    }
  };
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
        title={bridge.mode() === 'desktop' ? undefined : 'Only meaningful in the desktop app'}
        onChange={(v) => void change(v)}
      />
    </Card>
  );
}

function IndexersTab() {
  const toast = useUi((s) => s.toast);
  const refreshStatus = useUi((s) => s.refreshStatus);
  const [indexers, setIndexers] = useState<ProwlarrIndexer[] | null>(null);
  const [adding, setAdding] = useState<string | null>(null);
  const [catalogOpen, setCatalogOpen] = useState(false);
  const [defs, setDefs] = useState<IndexerDef[] | null>(null);
  const [filter, setFilter] = useState('');

  const load = async () => {
    try {
      setIndexers(await indexerCommands.listIndexers());
    } catch (e) {
      setIndexers([]);
      toast(errorMessage(e), 'bad');
    }
  };

  useEffect(() => {
    void load();
    // Loads once when the tab opens.
  }, []);

  const configured = useMemo(() => new Set((indexers ?? []).map((i) => i.name)), [indexers]);

  const add = async (name: string) => {
    setAdding(name);
    try {
      const added = await indexerCommands.addIndexer(name);
      toast(`Added ${added}`, 'ok');
      void load();
      void refreshStatus();
    } catch (e) {
      const text = errorMessage(e);
      toast(
        text.includes('CloudFlare') ? `${name} is Cloudflare-protected — needs FlareSolverr (not set up yet)` : text,
        'bad',
      );
    } finally {
      setAdding(null);
    }
  };

  const toggle = async (ix: ProwlarrIndexer) => {
    try {
      await indexerCommands.toggleIndexer(ix.id, !ix.enable);
      setIndexers((list) => (list ?? []).map((x) => (x.id === ix.id ? { ...x, enable: !ix.enable } : x)));
    } catch (e) {
      toast(errorMessage(e), 'bad');
    }
  };

  const remove = async (ix: ProwlarrIndexer) => {
    try {
      await indexerCommands.removeIndexer(ix.id);
      toast(`Removed ${ix.name}`, 'info');
      void load();
    } catch (e) {
      toast(errorMessage(e), 'bad');
    }
  };

  const openCatalog = async () => {
    const open = !catalogOpen;
    setCatalogOpen(open);
    if (open && defs == null) {
      try {
        setDefs(await indexerCommands.indexerDefs());
      } catch (e) {
        setDefs([]);
        toast(errorMessage(e), 'bad');
      }
    }
  };

  const available = useMemo(() => (defs ?? []).filter((d) => !configured.has(d.name)), [defs, configured]);
  const matching = useMemo(() => {
    const f = filter.toLowerCase();
    return available.filter((d) => d.name.toLowerCase().includes(f) || d.description.toLowerCase().includes(f));
  }, [available, filter]);

  return (
    <Card title="Indexers" sub="What Veltrin searches — managed inside your Prowlarr">
      {indexers == null ? (
        <div className="hint">Loading indexers…</div>
      ) : indexers.length === 0 ? (
        <div className="hint">No indexers configured in Prowlarr yet — add some below.</div>
      ) : (
        <div role="list" aria-label="Configured indexers">
          {indexers.map((ix) => (
            <div key={ix.id} className={`ix-row ${ix.enable ? '' : 'off'}`} role="listitem" data-indexer={ix.name}>
              <input
                type="checkbox"
                checked={ix.enable}
                title={ix.enable ? 'Enabled — searched every query' : 'Disabled'}
                aria-label={ix.enable ? 'Enabled — searched every query' : 'Disabled'}
                onChange={() => void toggle(ix)}
              />
              <span className="nm">{ix.name}</span>
              <span className="badge">{ix.privacy || 'public'}</span>
              <button className="icon-btn rm" title="Remove from Prowlarr" aria-label="Remove from Prowlarr" onClick={() => void remove(ix)}>
                <Trash2 size={14} />
              </button>
            </div>
          ))}
        </div>
      )}
      <div className="section-title">Quick add — reliable public indexers</div>
      <div className="quick">
        {QUICK_ADD.map((q) => (
          <button
            key={q.name}
            className="btn small"
            disabled={configured.has(q.name) || adding === q.name}
            title={q.anime ? 'Anime-focused' : undefined}
            data-quick={q.name}
            onClick={() => void add(q.name)}
          >
            {adding === q.name && <Spinner size={12} />}
            {q.name}
            {q.anime && <span className="anime-mark">anime</span>}
          </button>
        ))}
      </div>
      <div className="hint">1337x and EZTV sit behind Cloudflare and need FlareSolverr — ask the agent to help set it up.</div>
      <button className="linkish" style={{ marginTop: 12 }} onClick={() => void openCatalog()}>
        {catalogOpen ? <ChevronDown size={13} /> : <ChevronRight size={13} />} Browse the full catalog (
        {defs == null ? '…' : available.length} available)
      </button>
      {catalogOpen && (
        <div style={{ marginTop: 8 }}>
          {defs == null ? (
            <div className="hint">Fetching catalog…</div>
          ) : (
            <>
              <input
                className="field"
                placeholder="Filter definitions…"
                value={filter}
                onChange={(e) => setFilter(e.target.value)}
              />
              <div className="catalog">
                {matching.length === 0 ? (
                  <div className="def-row hint">No definitions match "{filter}"</div>
                ) : (
                  matching.map((d) => (
                    <div key={d.name} className="def-row" data-def={d.name}>
                      <div className="d">
                        <div>{d.name}</div>
                        <div>{d.description}</div>
                      </div>
                      <button className="btn small" disabled={adding === d.name} onClick={() => void add(d.name)}>
                        {adding === d.name && <Spinner size={12} />}
                        Add
                      </button>
                    </div>
                  ))
                )}
              </div>
            </>
          )}
        </div>
      )}
    </Card>
  );
}

export function SettingsView() {
  const config = useUi((s) => s.config);
  const info = useUi((s) => s.info);
  const saveConfig = useUi((s) => s.saveConfig);
  const [edited, setEdited] = useState<Config | null>(config);
  const [tab, setTab] = useState<TabId>('connections');
  const [testing, setTesting] = useState(false);
  const [testResult, setTestResult] = useState<ConnectionStatus | null>(null);
  const [models, setModels] = useState<string[] | null>(null);

  useEffect(() => setEdited(config), [config]);

  useEffect(() => {
    let live = true;
    commands
      .agentModels()
      .then((m) => live && setModels(m))
      .catch(() => live && setModels(null));
    return () => {
      live = false;
    };
  }, []);

  const unsaved = edited != null && config != null && JSON.stringify(edited) !== JSON.stringify(config);
  const patch: Patch = (p) => setEdited((e) => (e ? { ...e, ...p } : e));
  const qpatch: QPatch = (p) => setEdited((e) => (e ? { ...e, defaultQuality: { ...e.defaultQuality, ...p } } : e));

  const test = async () => {
    setTesting(true);
    if (unsaved && edited) await saveConfig(edited);
    try {
      setTestResult(await commands.testConnections());
    } catch (e) {
      const text = errorMessage(e);
      setTestResult({ prowlarrOk: false, prowlarrDetail: text, qbitOk: false, qbitDetail: text });
    }
    setTesting(false);
  };

  let content: ReactNode;
  if (!edited) content = <div className="hint">Loading settings…</div>;
  else if (tab === 'connections') content = <ConnectionsTab c={edited} patch={patch} result={testResult} />;
  else if (tab === 'indexers') content = <IndexersTab />;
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
        <div className="cards">{content}</div>
      </div>
      <footer className="footer">
        <button className="btn primary" disabled={!unsaved} onClick={() => edited && void saveConfig(edited)}>
          Save changes
        </button>
        {tab === 'connections' && (
          <button className="btn" disabled={testing || !edited} onClick={() => void test()}>
            {testing && <Spinner />}
            {unsaved ? 'Save & test connections' : 'Test connections'}
          </button>
        )}
        {unsaved && <span className="unsaved">Unsaved changes</span>}
      </footer>
    </>
  );
}
