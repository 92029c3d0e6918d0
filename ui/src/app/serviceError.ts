// What the page says around a service's error text: which service failed, at which address, and
// what to check next. The core's text itself is kept whole (callers match on it) and shown under
// the wording.
import type { CoreErrorKind, CoreService, ErrorInfo } from './bridge';

export type ServiceId = 'prowlarr' | 'qbit';

export const SERVICE_NAMES: Record<ServiceId, string> = { prowlarr: 'Prowlarr', qbit: 'qBittorrent' };

export type ErrorKind = 'not-configured' | 'unreachable' | 'auth' | 'refused' | 'other';

export interface FriendlyError {
  // The service the error is about (one with a status dot), when the core named it, else when
  // the text says or its address tells.
  service: ServiceId | null;
  kind: ErrorKind;
  title: string;
  hint: string | null;
  // The next step is in Settings → Connections (Settings → Agent when `settingsTab` says so).
  toSettings: boolean;
  settingsTab?: 'agent';
  // The service is not usable as set up (its status dot turns red).
  down: boolean;
  raw: string;
}

export type ServiceAddresses = Partial<Record<ServiceId, string>>;

// The agent's model endpoint, for naming it in its errors.
export interface ModelEndpoint {
  baseUrl: string;
  model: string;
}

// Where an error is shown: anywhere in the app, or on Settings → Connections under the fields
// it is about, where pointing the user to Settings makes no sense.
export type ErrorPlace = 'app' | 'connections';

const OPEN_SETTINGS_TAIL = ' — open Settings';

// A text of this module (or the core's) reworded for where it is shown.
export function placeText(text: string, place: ErrorPlace): string {
  if (place === 'app') return text;
  const t = text.endsWith(OPEN_SETTINGS_TAIL) ? text.slice(0, -OPEN_SETTINGS_TAIL.length) : text;
  return t
    .replace('into Settings → Connections', 'into the API key field above')
    .replace('The address in Settings → Connections', 'The address above')
    .replace('the address in Settings → Connections', 'the address above')
    .replace('Check the username and password in Settings → Connections', 'Check the username and password above');
}

const NOT_CONFIGURED = / is not configured yet — open Settings$/;

// Host and port of an address as a connection error names them ("127.0.0.1", "9696").
function hostPort(address: string): { host: string; port: string } | null {
  try {
    const u = new URL(address);
    const port = u.port || (u.protocol === 'https:' ? '443' : u.protocol === 'http:' ? '80' : '');
    return { host: u.hostname.replace(/^\[|\]$/g, '').toLowerCase(), port };
  } catch {
    return null;
  }
}

// The service whose configured address the network error names.
function serviceAt(raw: string, addresses: ServiceAddresses): ServiceId | null {
  const connect = /Failed to connect to (\S+) port (\d+)/.exec(raw);
  const resolve = /Could not resolve host: (\S+)/.exec(raw);
  if (!connect && !resolve) return null;
  const host = (connect?.[1] ?? resolve![1]!).toLowerCase();
  const port = connect?.[2];
  const hits = (['prowlarr', 'qbit'] as const).filter((id) => {
    const hp = hostPort(addresses[id] ?? '');
    return hp != null && hp.host === host && (port == null || hp.port === port);
  });
  return hits.length === 1 ? hits[0]! : null;
}

function serviceNamed(raw: string): ServiceId | null {
  if (raw.startsWith('Prowlarr ')) return 'prowlarr';
  if (raw.startsWith('qBittorrent ')) return 'qbit';
  return null;
}

function isServiceId(s: CoreService | null): s is ServiceId {
  return s === 'prowlarr' || s === 'qbit';
}

// What an error is about: its kind, the service it concerns (undefined: not known, to be found from
// the address it names or the caller's service) and, for a refusal, the status.
interface Reading {
  kind: CoreErrorKind;
  service: CoreService | null | undefined;
  status: number | null;
}

const REFUSED = /^(Prowlarr|qBittorrent) rejected the request \((\d+)\)/;

// An error as the core described it. The status of a refusal is the one its text carries; a
// network error that names no service leaves it to be found.
function readingOf(kind: CoreErrorKind, info: ErrorInfo): Reading {
  const status = kind === 'prowlarr' || kind === 'qbit' ? /\((\d+)\)/.exec(info.message) : null;
  return {
    kind,
    service: info.service ?? (kind === 'http' ? undefined : null),
    status: status ? Number(status[1]) : null,
  };
}

// The same from the wording alone, for answers that name no kind.
function readingOfText(raw: string): Reading {
  if (NOT_CONFIGURED.test(raw)) return { kind: 'not-configured', service: serviceNamed(raw), status: null };
  if (raw.startsWith('network error: ')) return { kind: 'http', service: undefined, status: null };
  const rejected = REFUSED.exec(raw);
  if (rejected) {
    const id: ServiceId = rejected[1] === 'Prowlarr' ? 'prowlarr' : 'qbit';
    return { kind: id, service: id, status: Number(rejected[2]) };
  }
  if (raw === 'qBittorrent login failed — check the username and password') return { kind: 'qbit-auth', service: 'qbit', status: null };
  return { kind: 'other', service: serviceNamed(raw), status: null };
}

// Maps an error (the core's text, or what the core said of it: its kind and service), the
// service the failed call went to (null when it may be either) and the configured addresses to
// what the page shows. Without a kind the wording of the text decides.
export function describeError(
  error: string | ErrorInfo,
  service: ServiceId | null,
  addresses: ServiceAddresses = {},
  place: ErrorPlace = 'app',
): FriendlyError {
  const f = describeAnywhere(error, service, addresses);
  if (place === 'app') return f;
  return { ...f, title: placeText(f.title, place), hint: f.hint == null ? null : placeText(f.hint, place), toSettings: false };
}

// An error of the agent's model endpoint: which model at which address, and what to check.
export function describeModelError(raw: string, endpoint: ModelEndpoint | null): FriendlyError {
  const model = endpoint?.model.trim() ? `“${endpoint.model.trim()}”` : null;
  const at = endpoint?.baseUrl.trim() ? ` at ${endpoint.baseUrl.trim()}` : '';
  const named = model ? `the agent model ${model}` : 'the agent model';
  const base = { raw, service: null, toSettings: true, settingsTab: 'agent' as const, down: false };
  const status = /^agent model error (\d{3})\b/.exec(raw);
  const code = status ? Number(status[1]) : null;
  if (/unreachable|Failed to connect|Could not resolve|Connection refused/i.test(raw))
    return {
      ...base,
      kind: 'unreachable',
      title: `Can't reach the model server${at}`,
      hint: 'Check that the model server (Ollama or another OpenAI-compatible endpoint) is running, and that the endpoint in Settings → Agent is right.',
    };
  if (/timed out|timeout/i.test(raw))
    return {
      ...base,
      kind: 'unreachable',
      title: `The model server${at} did not answer in time`,
      hint: 'Check that the server is not overloaded and that the model fits this machine; a smaller model answers sooner.',
    };
  if (code === 401 || code === 403)
    return { ...base, kind: 'auth', title: `The model server${at} did not accept the API key`, hint: 'Check the API key in Settings → Agent.' };
  if (code != null && code < 500 && /\btools?\b/i.test(raw) && /support/i.test(raw))
    return {
      ...base,
      kind: 'refused',
      title: `${named.charAt(0).toUpperCase()}${named.slice(1)} does not support tool calls`,
      hint: 'The agent needs a model with tool calls: pick another in Settings → Agent ("Test agent" says which ones do).',
    };
  if (code === 404 || (code != null && code < 500 && /model/i.test(raw.slice(status![0].length))))
    return {
      ...base,
      kind: 'refused',
      title: `The model server${at} does not offer ${named}`,
      hint: 'Pick one of its models in Settings → Agent: "Test agent" lists them.',
    };
  if (code != null)
    return {
      ...base,
      kind: 'refused',
      title: `The model server${at} failed with an error (${code})`,
      hint: `The server's own log says why; "Test agent" in Settings → Agent checks ${named} again.`,
    };
  return {
    ...base,
    kind: 'other',
    title: `${named.charAt(0).toUpperCase()}${named.slice(1)} gave an answer Veltrin can't use`,
    hint: 'Pick a model that supports tool calls in Settings → Agent; "Test agent" says which ones do.',
  };
}

function describeAnywhere(error: string | ErrorInfo, service: ServiceId | null, addresses: ServiceAddresses): FriendlyError {
  const info: ErrorInfo = typeof error === 'string' ? { message: error, kind: null, service: null } : error;
  const raw = info.message;
  const reading = info.kind ? readingOf(info.kind, info) : readingOfText(raw);
  const base = { raw, hint: null, toSettings: false, down: true };
  // The service the error names, when it has a status dot (TVmaze and the model have none).
  const dot = reading.service != null && isServiceId(reading.service) ? reading.service : null;

  if (reading.kind === 'not-configured') {
    return {
      ...base,
      service: dot,
      kind: 'not-configured',
      title: raw,
      hint:
        dot === 'prowlarr'
          ? "Veltrin needs Prowlarr's address and API key to search."
          : dot === 'qbit'
            ? "Veltrin needs qBittorrent's address and login to send releases."
            : null,
      toSettings: true,
    };
  }

  if (reading.kind === 'http') {
    // A network error that names no service is about the one at the address it names, else the
    // caller's; one that names a service without a dot is about neither.
    const id = reading.service === undefined ? (serviceAt(raw, addresses) ?? service) : dot;
    const shown = id ? SERVICE_NAMES[id] : null;
    const name = shown ?? 'The service';
    const at = id && addresses[id] ? ` at ${addresses[id]}` : '';
    const detail = raw.startsWith('network error: ') ? raw.slice('network error: '.length) : raw;
    let title: string;
    let hint: string;
    if (/Could not resolve host/i.test(detail)) {
      title = `Can't find ${shown ?? 'the service'}'s host${at}`;
      hint = 'Check the address in Settings → Connections for a typo, and that this computer can reach that network.';
    } else if (/timed out|timeout/i.test(detail)) {
      title = `${name}${at} did not answer in time`;
      hint = `Check that ${shown ?? 'it'} is running and not overloaded, that the address is right, and that no firewall drops the connection.`;
    } else if (/SSL|certificate|TLS/i.test(detail)) {
      title = `The secure connection to ${shown ?? 'the service'}${at} failed`;
      hint = 'Check whether the address should start with http:// or https://, and that the certificate is valid.';
    } else {
      title = `Can't reach ${shown ?? 'the service'}${at}`;
      hint = `Check that ${shown ?? 'it'} is running, that the address in Settings → Connections is right, and that no firewall blocks the port.`;
    }
    return { ...base, service: id, kind: 'unreachable', title, hint, toSettings: true };
  }

  if (reading.kind === 'prowlarr' || reading.kind === 'qbit') {
    const id: ServiceId = reading.kind;
    const status = reading.status;
    const name = SERVICE_NAMES[id];
    if (status === 401 || status === 403)
      return id === 'prowlarr'
        ? {
            ...base,
            service: id,
            kind: 'auth',
            title: 'Prowlarr did not accept the API key',
            hint: 'Copy the key from Prowlarr → Settings → General → API Key into Settings → Connections.',
            toSettings: true,
          }
        : qbitLogin(raw);
    if (status === 404)
      return {
        ...base,
        service: id,
        kind: 'refused',
        title: `${name} has no such page (404) — is the address right?`,
        hint: `The address in Settings → Connections may point at another program, or ${name} may sit under a path prefix.`,
        toSettings: true,
      };
    if (status != null && status >= 500)
      return {
        ...base,
        service: id,
        kind: 'refused',
        title: `${name} failed with an internal error (${status})`,
        hint: `${name}'s own log says why; try again once it is fixed.`,
      };
    return { ...base, service: id, kind: 'refused', title: `${name} refused the request${status != null ? ` (${status})` : ''}`, down: false };
  }

  if (reading.kind === 'qbit-auth') return qbitLogin(raw);

  return { ...base, service: dot, kind: 'other', title: raw, down: false };
}

function qbitLogin(raw: string): FriendlyError {
  return {
    raw,
    service: 'qbit',
    kind: 'auth',
    title: 'qBittorrent did not accept the login',
    hint: 'Check the username and password in Settings → Connections. After several failed logins qBittorrent blocks the address for a while.',
    toSettings: true,
    down: true,
  };
}

// Whether the error says the service itself is not usable (its status dot turns red).
export function blamesService(e: FriendlyError): e is FriendlyError & { service: ServiceId } {
  return e.service != null && e.down;
}
