import { useEffect, useId, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { ChevronRight, ListChecks, Pencil, Play, Plus, Sparkles, Trash2, TriangleAlert, X } from 'lucide-react';
import { useUi } from '../../app/store';
import { Spinner } from '../../components/Spinner';
import { useFocusTrap } from '../../components/useFocusTrap';
import { relativeTime } from '../../format';
import {
  CADENCES,
  RESOLUTIONS,
  addToken,
  briefReportText,
  briefWarning,
  cadenceText,
  capsText,
  draftOf,
  newDraft,
  nextRunText,
  readCap,
  readNumber,
  readWhole,
  removeToken,
  toggleResolution,
  type BriefDraft,
  type BriefMode,
  type TokenList,
} from './briefs';
import type { Brief, BriefMemory, HuntPlan } from './commands';

const PANEL_RELOAD_MS = 20_000;
// As many notes as the core keeps per brief.
const MEMORIES_KEPT = 40;

const MODE_TEXT: Record<BriefMode, readonly [string, string]> = {
  propose: ['Propose mode', 'The agent asks — proposals appear in the chat for one-click approval.'],
  auto: ['Auto mode', 'The agent grabs qualifying releases directly, within the caps.'],
};

const nowSeconds = () => Math.floor(Date.now() / 1000);

// The notes the brief's runs keep for their next runs. They are the agent's words about outside
// text: shown as plain text, each with a way to delete it.
export function BriefMemories({ memories, onForget }: { memories: readonly BriefMemory[]; onForget(key: string): Promise<unknown> }) {
  const [busy, setBusy] = useState<string | null>(null);
  if (memories.length === 0) return null;
  const forget = async (key: string) => {
    setBusy(key);
    await onForget(key);
    setBusy(null);
  };
  return (
    <details className="brief-memory">
      <summary>
        <ChevronRight size={12} className="chev" />
        Memory ({memories.length})
      </summary>
      <p className="memory-hint">Notes the agent keeps for its next runs — the newest {MEMORIES_KEPT}; older ones are dropped.</p>
      <ul>
        {memories.map((m) => (
          <li key={m.key} className="memory-item">
            <span className="selectable">
              <strong className="mono">{m.key}</strong>: {m.value}
            </span>
            <button
              className="icon-btn"
              aria-label={`Forget ${m.key}`}
              title="Forget this note"
              disabled={busy !== null}
              onClick={() => void forget(m.key)}
            >
              {busy === m.key ? <Spinner size={12} /> : <Trash2 size={12} />}
            </button>
          </li>
        ))}
      </ul>
    </details>
  );
}

function BriefCard({ b, now, onEdit }: { b: Brief; now: number; onEdit(): void }) {
  const runNow = useUi((s) => s.runBriefNow);
  const toggle = useUi((s) => s.toggleBrief);
  const forgetMemory = useUi((s) => s.forgetMemory);
  const [running, setRunning] = useState(false);
  const [saving, setSaving] = useState(false);
  const [open, setOpen] = useState(false);
  const waiting = useUi((s) => s.proposals.some((p) => p.briefId === b.id));
  const warning = briefWarning(b);
  const auto = b.mode === 'auto';

  const run = async () => {
    setRunning(true);
    await runNow(b);
    setRunning(false);
  };
  const flip = async () => {
    setSaving(true);
    await toggle(b);
    setSaving(false);
  };

  return (
    <div className={`brief-card ${b.enabled ? '' : 'off'}`} data-brief={b.name} role="group" aria-label={`Brief ${b.name}`}>
      <div className="brief-top">
        <strong className="brief-name" title={b.name}>
          {b.name}
        </strong>
        <span className={`mode-badge ${auto ? 'auto' : 'propose'}`}>{auto ? 'AUTO' : 'PROPOSE'}</span>
      </div>
      <div className="brief-sched mono">
        <span>
          {cadenceText(b.cadenceMinutes)} {capsText(b)}
        </span>
        {b.enabled && <span className="next">{nextRunText(b, now)}</span>}
      </div>
      {warning && (
        <div className={`brief-warn ${warning.tone}`} role="status">
          <TriangleAlert size={13} />
          <span>{warning.text}</span>
        </div>
      )}
      {b.lastReport != null && (
        <button
          className={`brief-report ${open ? 'open' : ''}`}
          aria-expanded={open}
          title={b.lastRunAt > 0 ? `Last run ${relativeTime(now - b.lastRunAt)}` : undefined}
          onClick={() => setOpen(!open)}
        >
          <ChevronRight size={12} className={`chev ${open ? 'open' : ''}`} />
          <span className="selectable">{briefReportText(b.lastReport, waiting)}</span>
        </button>
      )}
      <BriefMemories memories={b.memories ?? []} onForget={(key) => forgetMemory(b.id, key)} />
      <div className="brief-foot">
        <button className="btn small" disabled={running} onClick={() => void run()}>
          {running ? <Spinner size={12} /> : <Play size={12} />}
          Run now
        </button>
        <button className="btn small" onClick={onEdit}>
          <Pencil size={12} />
          Edit
        </button>
        <label className={`check ${saving ? 'busy' : ''}`}>
          {/* While the save runs the box shows what was asked for. */}
          <input type="checkbox" checked={saving ? !b.enabled : b.enabled} disabled={saving} onChange={() => void flip()} />
          Enabled
        </label>
      </div>
    </div>
  );
}

export function BriefsPanel({ onClose }: { onClose(): void }) {
  const briefs = useUi((s) => s.briefs);
  const load = useUi((s) => s.loadBriefs);
  const [now, setNow] = useState(nowSeconds);
  const [editing, setEditing] = useState<BriefDraft | null>(null);

  useEffect(() => {
    void load();
    const t = setInterval(() => {
      setNow(nowSeconds());
      void load();
    }, PANEL_RELOAD_MS);
    return () => clearInterval(t);
  }, [load]);

  return (
    <aside className="briefs-panel" aria-label="Standing briefs">
      <div className="briefs-head">
        <h3>Standing briefs</h3>
        <button className="btn small" onClick={() => setEditing(newDraft())}>
          <Plus size={13} />
          New
        </button>
        <button className="icon-btn" aria-label="Close briefs" title="Close" onClick={onClose}>
          <X size={15} />
        </button>
      </div>
      <div className="briefs-list">
        {briefs.length === 0 ? (
          <div className="briefs-empty">
            <p>A brief is a hunt that runs on a schedule:</p>
            <p className="example">"UFC numbered events, main card, 1080p, under 6 GB."</p>
            <p>Create one here, or just describe it in the chat.</p>
          </div>
        ) : (
          briefs.map((b) => <BriefCard key={b.id} b={b} now={now} onEdit={() => setEditing(draftOf(b))} />)
        )}
      </div>
      {editing && <BriefEditor initial={editing} onClose={() => setEditing(null)} />}
    </aside>
  );
}

// ---- editor ----

function TokenRow({ label, list, tone, plan, onChange }: { label: string; list: TokenList; tone: string; plan: HuntPlan; onChange(p: HuntPlan): void }) {
  const [text, setText] = useState('');
  const tokens = plan[list] ?? [];
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== 'Enter' || e.nativeEvent.isComposing) return;
    e.preventDefault();
    if (!text.trim()) return;
    onChange(addToken(plan, list, text));
    setText('');
  };
  return (
    <div className="plan-row" data-list={list}>
      <span className="plan-label">{label}</span>
      <div className="tokens">
        {tokens.map((t, i) => (
          <span key={`${t}-${i}`} className={`token ${tone}`}>
            {t}
            <button aria-label={`Remove ${t}`} title="Remove" onClick={() => onChange(removeToken(plan, list, i))}>
              <X size={11} />
            </button>
          </span>
        ))}
        <input
          className="token-add"
          value={text}
          placeholder="+ add"
          aria-label={`Add to ${label}`}
          spellCheck={false}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKey}
        />
      </div>
    </div>
  );
}

// A small number field: what is typed stays as typed, the plan gets what the rule reads.
function SmallNumber({ label, value, show, read, onChange, placeholder }: {
  label: string;
  value: number;
  show(n: number): string;
  read(text: string): number;
  onChange(n: number): void;
  placeholder?: string;
}) {
  const [text, setText] = useState(show(value));
  useEffect(() => {
    if (read(text) !== value) setText(show(value));
    // Only an outside change of the value rewrites the text.
  }, [value]);
  return (
    <input
      className="field mono small-num"
      aria-label={label}
      inputMode="decimal"
      value={text}
      placeholder={placeholder}
      onChange={(e) => {
        setText(e.target.value);
        onChange(read(e.target.value));
      }}
    />
  );
}

function PlanBox({ plan, onChange }: { plan: HuntPlan; onChange(p: HuntPlan): void }) {
  const resolutions = plan.resolutions ?? [];
  return (
    <div className="plan-box" aria-label="Compiled plan">
      <div className="plan-title">
        <ListChecks size={13} />
        Compiled plan — enforced on every grab
      </div>
      <TokenRow label="Searches" list="queries" tone="query" plan={plan} onChange={onChange} />
      <TokenRow label="Must contain" list="include" tone="include" plan={plan} onChange={onChange} />
      <TokenRow label="Must NOT contain" list="exclude" tone="exclude" plan={plan} onChange={onChange} />
      <div className="plan-limits">
        <span>Resolutions:</span>
        {RESOLUTIONS.map((r) => (
          <button key={r} className={`chip ${resolutions.includes(r) ? 'on' : ''}`} aria-pressed={resolutions.includes(r)} onClick={() => onChange(toggleResolution(plan, r))}>
            {r}
          </button>
        ))}
      </div>
      <div className="plan-limits">
        <span>Max size</span>
        <SmallNumber
          label="Max size"
          value={plan.maxSizeGb ?? 0}
          placeholder="∞"
          show={(n) => (n > 0 ? String(n) : '')}
          read={readNumber}
          onChange={(n) => onChange({ ...plan, maxSizeGb: n })}
        />
        <span>GB</span>
        <span className="gap" />
        <span>Min seeders</span>
        <SmallNumber label="Min seeders" value={plan.minSeeders ?? 0} show={String} read={readWhole} onChange={(n) => onChange({ ...plan, minSeeders: n })} />
      </div>
      {plan.notes && <div className="plan-notes selectable">“{plan.notes}”</div>}
    </div>
  );
}

function Labeled({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="fld">
      <span>{label}</span>
      {children}
    </label>
  );
}

export function BriefEditor({ initial, onClose }: { initial: BriefDraft; onClose(): void }) {
  const modeId = useId();
  const compile = useUi((s) => s.compileBriefPlan);
  const save = useUi((s) => s.saveBrief);
  const remove = useUi((s) => s.deleteBrief);
  const [d, setD] = useState(initial);
  const [busy, setBusy] = useState<'compile' | 'save' | 'delete' | null>(null);
  const dialog = useRef<HTMLDivElement>(null);
  const isNew = d.id == null;
  const patch = (p: Partial<BriefDraft>) => setD((now) => ({ ...now, ...p }));
  useFocusTrap(dialog, true, onClose);

  const doCompile = async () => {
    setBusy('compile');
    const plan = await compile(d.prompt);
    setBusy(null);
    if (plan) patch({ plan });
  };
  const doSave = async () => {
    setBusy('save');
    const ok = await save(d);
    setBusy(null);
    if (ok) onClose();
  };
  const doDelete = async () => {
    if (d.id == null) return;
    setBusy('delete');
    const ok = await remove(d.id);
    setBusy(null);
    if (ok) onClose();
  };

  return (
    <div className="overlay" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={dialog} className="dialog brief-editor" role="dialog" aria-modal="true" aria-label={isNew ? 'New standing brief' : 'Edit brief'}>
        <div className="editor-head">
          <h3>{isNew ? 'New standing brief' : 'Edit brief'}</h3>
          <button className="icon-btn" aria-label="Close" title="Close" onClick={onClose}>
            <X size={15} />
          </button>
        </div>
        <div className="editor-body">
          <Labeled label="What should the agent watch for?">
            <textarea
              data-autofocus
              className="field"
              rows={2}
              value={d.prompt}
              spellCheck={false}
              placeholder={'e.g. "UFC numbered events, main card only, 1080p, under 6 GB"'}
              onChange={(e) => patch({ prompt: e.target.value })}
            />
          </Labeled>
          <div className="compile-row">
            <button className="btn small" disabled={!d.prompt.trim() || busy === 'compile'} aria-busy={busy === 'compile'} onClick={() => void doCompile()}>
              {busy === 'compile' ? <Spinner size={12} /> : <Sparkles size={12} />}
              {d.plan ? 'Recompile plan' : 'Compile plan'}
            </button>
            <span className="compile-note">The agent turns your words into hard rules you confirm below.</span>
          </div>
          {d.plan && <PlanBox plan={d.plan} onChange={(plan) => patch({ plan })} />}
          <div className="editor-grid">
            <Labeled label="Name">
              <input className="field" value={d.name} placeholder="UFC main cards" spellCheck={false} onChange={(e) => patch({ name: e.target.value })} />
            </Labeled>
            <Labeled label="Check every">
              <select className="field" value={d.cadenceMinutes} onChange={(e) => patch({ cadenceMinutes: Number(e.target.value) })}>
                {!CADENCES.some(([m]) => m === d.cadenceMinutes) && <option value={d.cadenceMinutes}>{cadenceText(d.cadenceMinutes).replace('every ', '')}</option>}
                {CADENCES.map(([m, label]) => (
                  <option key={m} value={m}>
                    {label}
                  </option>
                ))}
              </select>
            </Labeled>
            <Labeled label="Max grabs per run">
              <SmallNumber label="Max grabs per run" value={d.maxGrabsPerRun} show={String} read={(t) => readCap(t, true)} onChange={(n) => patch({ maxGrabsPerRun: n })} />
            </Labeled>
            <Labeled label="Max GB per run">
              <SmallNumber label="Max GB per run" value={d.maxGbPerRun} show={String} read={(t) => readCap(t)} onChange={(n) => patch({ maxGbPerRun: n })} />
            </Labeled>
          </div>
          <button
            className={`mode-switch ${d.mode}`}
            role="switch"
            aria-checked={d.mode === 'auto'}
            aria-labelledby={`${modeId}-name`}
            aria-describedby={`${modeId}-text`}
            onClick={() => patch({ mode: d.mode === 'auto' ? 'propose' : 'auto' })}
          >
            <span className="knob" aria-hidden="true">
              <i />
            </span>
            <span className="mode-text">
              <strong id={`${modeId}-name`}>{MODE_TEXT[d.mode][0]}</strong>
              <span id={`${modeId}-text`}>{MODE_TEXT[d.mode][1]}</span>
            </span>
          </button>
        </div>
        <div className="editor-foot">
          {!isNew && (
            <button className="btn small brief-delete" disabled={busy != null} onClick={() => void doDelete()}>
              {busy === 'delete' && <Spinner size={12} />}
              Delete
            </button>
          )}
          <span className="gap" />
          <button className="btn small" onClick={onClose}>
            Cancel
          </button>
          <button className="btn primary small" disabled={!d.plan || busy === 'save'} onClick={() => void doSave()}>
            {busy === 'save' && <Spinner size={12} />}
            {isNew ? 'Create brief' : 'Save'}
          </button>
        </div>
      </div>
    </div>
  );
}
