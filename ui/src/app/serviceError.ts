// What the page says around a service's error text: which service failed, at which address, and
// what to check next. The core's text itself is kept whole (callers match on it) and shown under
// the wording.

export type ServiceId = 'prowlarr' | 'qbit';

export const SERVICE_NAMES: Record<ServiceId, string> = { prowlarr: 'Prowlarr', qbit: 'qBittorrent' };

export type ErrorKind = 'not-configured' | 'unreachable' | 'auth' | 'refused' | 'other';

export interface FriendlyError {
  // The service the text is about, when it says or its address tells.
  service: ServiceId | null;
  kind: ErrorKind;
  title: string;
  hint: string | null;
  // The next step is in Settings → Connections.
  toSettings: boolean;
  // The service is not usable as set up (its status dot turns red).
  down: boolean;
  raw: string;
}

export type ServiceAddresses = Partial<Record<ServiceId, string>>;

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
  const hits = (Object.keys(addresses) as ServiceId[]).filter((id) => {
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

// Maps an error text, the service the failed call went to (null when it may be either) and the
// configured addresses to what the page shows.
export function describeError(raw: string, service: ServiceId | null, addresses: ServiceAddresses = {}): FriendlyError {
  const base = { raw, hint: null, toSettings: false, down: true };

  if (NOT_CONFIGURED.test(raw)) {
    const named = serviceNamed(raw);
    return {
      ...base,
      service: named,
      kind: 'not-configured',
      title: raw,
      hint:
        named === 'prowlarr'
          ? "Veltrin needs Prowlarr's address and API key to search."
          : named === 'qbit'
            ? "Veltrin needs qBittorrent's address and login to send releases."
            : null,
      toSettings: true,
    };
  }

  if (raw.startsWith('network error: ')) {
    const id = serviceAt(raw, addresses) ?? service;
    const name = id ? SERVICE_NAMES[id] : 'The service';
    const at = id && addresses[id] ? ` at ${addresses[id]}` : '';
    const detail = raw.slice('network error: '.length);
    let title: string;
    let hint: string;
    if (/Could not resolve host/i.test(detail)) {
      title = `Can't find ${id ? SERVICE_NAMES[id] : 'the service'}'s host${at}`;
      hint = 'Check the address in Settings → Connections for a typo, and that this computer can reach that network.';
    } else if (/timed out|timeout/i.test(detail)) {
      title = `${name}${at} did not answer in time`;
      hint = `Check that ${id ? SERVICE_NAMES[id] : 'it'} is running and not overloaded, that the address is right, and that no firewall drops the connection.`;
    } else if (/SSL|certificate|TLS/i.test(detail)) {
      title = `The secure connection to ${id ? SERVICE_NAMES[id] : 'the service'}${at} failed`;
      hint = 'Check whether the address should start with http:// or https://, and that the certificate is valid.';
    } else {
      title = `Can't reach ${id ? SERVICE_NAMES[id] : 'the service'}${at}`;
      hint = `Check that ${id ? SERVICE_NAMES[id] : 'it'} is running, that the address in Settings → Connections is right, and that no firewall blocks the port.`;
    }
    return { ...base, service: id, kind: 'unreachable', title, hint, toSettings: true };
  }

  const rejected = /^(Prowlarr|qBittorrent) rejected the request \((\d+)\)/.exec(raw);
  if (rejected) {
    const id: ServiceId = rejected[1] === 'Prowlarr' ? 'prowlarr' : 'qbit';
    const status = Number(rejected[2]);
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
    if (status >= 500)
      return {
        ...base,
        service: id,
        kind: 'refused',
        title: `${name} failed with an internal error (${status})`,
        hint: `${name}'s own log says why; try again once it is fixed.`,
      };
    return { ...base, service: id, kind: 'refused', title: `${name} refused the request (${status})`, down: false };
  }

  if (raw === 'qBittorrent login failed — check the username and password') return qbitLogin(raw);

  return { ...base, service: serviceNamed(raw), kind: 'other', title: raw, down: false };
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
