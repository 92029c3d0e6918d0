// The parts every settings form is built from.
import { useEffect, useState, type ReactNode } from 'react';
import { Check, X } from 'lucide-react';
import { describeError, placeText, type ServiceId } from '../app/serviceError';

export function Card({ title, sub, children }: { title: string; sub: string; children: ReactNode }) {
  return (
    <section className="scard" aria-label={title}>
      <h3>{title}</h3>
      <div className="sub">{sub}</div>
      {children}
    </section>
  );
}

export function Field({ label, hint, hintWarn, children }: { label: string; hint?: string; hintWarn?: boolean; children: ReactNode }) {
  return (
    <label className="fld">
      <span>{label}</span>
      {children}
      {hint && <span className={`hint ${hintWarn ? 'warn' : ''}`}>{hint}</span>}
    </label>
  );
}

export function TextInput({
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
export function NumberInput({ value, parse, onChange }: { value: number; parse(text: string): number; onChange(n: number): void }) {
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

export function CheckBox({ label, checked, onChange, disabled, title, busy }: {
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

export function Choice({ value, options, onChange }: { value: string; options: readonly (readonly [string, string])[]; onChange(v: string): void }) {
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

// A connection test's line. A failure says what to check, with the core's text under it.
export function ResultLine({ ok, text, service, address }: { ok: boolean; text: string; service?: ServiceId; address?: string }) {
  const f = !ok && service ? describeError(text, service, address ? { [service]: address } : {}, 'connections') : null;
  return (
    <>
      <div className={`result-line ${ok ? 'ok' : 'bad'}`} role="status">
        {ok ? <Check size={14} /> : <X size={14} />}
        <span className="selectable">
          {f ? f.title : placeText(text, 'connections')}
        </span>
      </div>
      {f && (f.hint || f.raw !== f.title) && (
        <div className="result-more">
          {f.hint && <span className="hint">{f.hint}</span>}
          {f.raw !== f.title && (
            <details className="service-error-raw">
              <summary>Details</summary>
              <code className="selectable">{f.raw}</code>
            </details>
          )}
        </div>
      )}
    </>
  );
}
