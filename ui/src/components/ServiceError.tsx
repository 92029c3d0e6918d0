import type { MouseEvent } from 'react';
import type { ErrorInfo } from '../app/bridge';
import { describeError, describeModelError, type FriendlyError, type ServiceId } from '../app/serviceError';
import { store, useUi } from '../app/store';

const OPEN_SETTINGS = 'open Settings';

// A link to Settings → Connections (or the Agent tab).
export function SettingsLink({ children = OPEN_SETTINGS, tab = 'connections' }: { children?: string; tab?: 'connections' | 'agent' }) {
  const open = (e: MouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    if (tab === 'agent') store.getState().openAgentSettings();
    else store.getState().openConnections();
  };
  return (
    <a href={`#settings/${tab}`} className="settings-link" onClick={open}>
      {children}
    </a>
  );
}

// An error text as the core wrote it, its closing "open Settings" a link to the Connections tab
// (which, shown inside Settings, names the tab instead).
export function ErrorText({ text }: { text: string }) {
  const inSettings = useUi((s) => s.view === 'settings');
  if (!text.endsWith(` — ${OPEN_SETTINGS}`)) return <>{text}</>;
  return (
    <>
      {text.slice(0, -OPEN_SETTINGS.length)}
      <SettingsLink>{inSettings ? 'see the Connections tab' : OPEN_SETTINGS}</SettingsLink>
    </>
  );
}

// Whether an error concerns the agent's model endpoint: the core says so, or its text does.
export function isModelError(error: string | ErrorInfo): boolean {
  return typeof error === 'string' ? error.startsWith('agent model ') : error.service === 'llm' || error.message.startsWith('agent model ');
}

// A failed call to a service: what failed and where, what to check, and the core's own text
// under a disclosure.
export function ServiceError({ error, service }: { error: string | ErrorInfo; service: ServiceId | null }) {
  const config = useUi((s) => s.config);
  const f: FriendlyError = isModelError(error)
    ? describeModelError(typeof error === 'string' ? error : error.message, config ? { baseUrl: config.agentBaseUrl, model: config.agentModel } : null)
    : describeError(error, service, config ? { prowlarr: config.prowlarrUrl, qbit: config.qbitUrl } : {});
  if (f.kind === 'other' && f.settingsTab !== 'agent')
    return (
      <p className="selectable service-error-title">
        <ErrorText text={f.raw} />
      </p>
    );
  return (
    <div className="service-error" data-kind={f.kind} data-service={f.service ?? undefined}>
      <p className="selectable service-error-title">
        <ErrorText text={f.title} />
      </p>
      {f.hint && <p className="service-error-hint">{f.hint}</p>}
      {f.toSettings && f.kind !== 'not-configured' && (
        <p>
          {f.settingsTab === 'agent' ? (
            <SettingsLink tab="agent">Open Settings → Agent</SettingsLink>
          ) : (
            <SettingsLink>Open Settings → Connections</SettingsLink>
          )}
        </p>
      )}
      {f.raw !== f.title && (
        <details className="service-error-raw">
          <summary>Details</summary>
          <code className="selectable">{f.raw}</code>
        </details>
      )}
    </div>
  );
}
