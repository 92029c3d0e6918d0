import { describe, expect, it } from 'vitest';
import type { ErrorInfo } from './bridge';
import { blamesService, describeError, describeModelError, type ServiceId } from './serviceError';

const ADDR = { prowlarr: 'http://127.0.0.1:19697', qbit: 'http://127.0.0.1:8080/' };

describe('error wording', () => {
  it.each<[string, ServiceId | null, Partial<ReturnType<typeof describeError>>]>([
    [
      "network error: Failed to connect to 127.0.0.1 port 19697 after 0 ms: Couldn't connect to server",
      'prowlarr',
      {
        service: 'prowlarr',
        kind: 'unreachable',
        title: "Can't reach Prowlarr at http://127.0.0.1:19697",
        hint: 'Check that Prowlarr is running, that the address in Settings → Connections is right, and that no firewall blocks the port.',
        toSettings: true,
        down: true,
      },
    ],
    // The address tells which service a grab could not reach.
    [
      "network error: Failed to connect to 127.0.0.1 port 8080 after 1 ms: Couldn't connect to server",
      null,
      { service: 'qbit', kind: 'unreachable', title: "Can't reach qBittorrent at http://127.0.0.1:8080/", down: true },
    ],
    // An address neither service has: only the caller's service can be named, here none.
    [
      "network error: Failed to connect to 10.0.0.9 port 80 after 3 ms: Couldn't connect to server",
      null,
      { service: null, title: "Can't reach the service", down: true },
    ],
    [
      'network error: Operation timed out after 15001 milliseconds with 0 bytes received',
      'prowlarr',
      { service: 'prowlarr', title: 'Prowlarr at http://127.0.0.1:19697 did not answer in time' },
    ],
    [
      'network error: Could not resolve host: prowlar.lan',
      'prowlarr',
      { service: 'prowlarr', title: "Can't find Prowlarr's host at http://127.0.0.1:19697" },
    ],
    [
      'Prowlarr rejected the request (401): ',
      null,
      {
        service: 'prowlarr',
        kind: 'auth',
        title: 'Prowlarr did not accept the API key',
        hint: 'Copy the key from Prowlarr → Settings → General → API Key into Settings → Connections.',
        down: true,
      },
    ],
    ['qBittorrent rejected the request (403): Forbidden', null, { service: 'qbit', kind: 'auth', title: 'qBittorrent did not accept the login' }],
    ['qBittorrent login failed — check the username and password', 'qbit', { service: 'qbit', kind: 'auth', down: true }],
    ['Prowlarr rejected the request (404): Not Found', 'prowlarr', { kind: 'refused', toSettings: true, down: true }],
    ['Prowlarr rejected the request (500): boom', 'prowlarr', { title: 'Prowlarr failed with an internal error (500)', toSettings: false, down: true }],
    ['qBittorrent rejected the request (409): exists', null, { service: 'qbit', kind: 'refused', down: false }],
    [
      'Prowlarr is not configured yet — open Settings',
      'prowlarr',
      { service: 'prowlarr', kind: 'not-configured', title: 'Prowlarr is not configured yet — open Settings', toSettings: true, down: true },
    ],
    ['database error: disk I/O error', 'prowlarr', { service: null, kind: 'other', title: 'database error: disk I/O error', down: false }],
    ['qBittorrent rejected the torrent (duplicate or invalid)', null, { service: 'qbit', kind: 'other', down: false }],
  ])('%s', (raw, service, expected) => {
    const f = describeError(raw, service, ADDR);
    expect(f).toMatchObject({ ...expected, raw });
    expect(blamesService(f)).toBe(f.service != null && f.down);
  });

  it('the raw text is never changed, and an unknown address is left out of the title', () => {
    const raw = "network error: Failed to connect to 127.0.0.1 port 19697 after 0 ms: Couldn't connect to server";
    expect(describeError(raw, 'prowlarr', {})).toMatchObject({ raw, title: "Can't reach Prowlarr" });
  });
});

describe('what the core says of an error', () => {
  const REFUSED_19697 = "network error: Failed to connect to 127.0.0.1 port 19697 after 0 ms: Couldn't connect to server";
  const TIMED_OUT = 'network error: Operation timed out after 15001 milliseconds with 0 bytes received';

  // Each text alone would be read otherwise: the kind and service the core named decide.
  it.each<[string, ErrorInfo, ServiceId | null, Partial<ReturnType<typeof describeError>>]>([
    [
      "Prowlarr's address in the text, but the core says qBittorrent",
      { message: REFUSED_19697, kind: 'http', service: 'qbit' },
      'prowlarr',
      { service: 'qbit', kind: 'unreachable', title: "Can't reach qBittorrent at http://127.0.0.1:8080/", down: true },
    ],
    [
      'a service without a status dot is not blamed on the caller',
      { message: TIMED_OUT, kind: 'http', service: 'tvmaze' },
      'prowlarr',
      { service: null, kind: 'unreachable', title: 'The service did not answer in time' },
    ],
    [
      'a text that reads as a refusal, of another kind',
      { message: 'Prowlarr rejected the request (401): ', kind: 'other', service: null },
      'prowlarr',
      { service: null, kind: 'other', title: 'Prowlarr rejected the request (401): ', down: false },
    ],
    [
      'a refusal: its status decides',
      { message: 'Prowlarr rejected the request (503): busy', kind: 'prowlarr', service: 'prowlarr' },
      null,
      { service: 'prowlarr', kind: 'refused', title: 'Prowlarr failed with an internal error (503)', down: true },
    ],
    [
      'a refused login',
      { message: 'qBittorrent login failed — check the username and password', kind: 'qbit-auth', service: 'qbit' },
      null,
      { service: 'qbit', kind: 'auth', title: 'qBittorrent did not accept the login', toSettings: true },
    ],
    [
      'not configured',
      { message: 'Prowlarr is not configured yet — open Settings', kind: 'not-configured', service: 'prowlarr' },
      null,
      { service: 'prowlarr', kind: 'not-configured', hint: "Veltrin needs Prowlarr's address and API key to search." },
    ],
    [
      'a network error that names no service is about the address it names',
      { message: "network error: Failed to connect to 127.0.0.1 port 8080 after 1 ms: Couldn't connect to server", kind: 'http', service: null },
      null,
      { service: 'qbit', kind: 'unreachable', title: "Can't reach qBittorrent at http://127.0.0.1:8080/" },
    ],
    [
      'a release without a link blames no service',
      { message: 'this release has no usable magnet link or download URL', kind: 'no-download-source', service: 'prowlarr' },
      'qbit',
      { kind: 'other', down: false },
    ],
    [
      'without a kind (an older core) the wording decides',
      { message: 'Prowlarr rejected the request (401): ', kind: null, service: null },
      null,
      { service: 'prowlarr', kind: 'auth', title: 'Prowlarr did not accept the API key' },
    ],
  ])('%s', (_what, info, service, expected) => {
    const f = describeError(info, service, ADDR);
    expect(f).toMatchObject({ ...expected, raw: info.message });
    expect(blamesService(f)).toBe(f.service != null && f.down);
  });
});

// Under the Connections fields nothing may send the user to Settings: they are there.
describe('error wording on Settings → Connections', () => {
  it.each<[string, ServiceId, string, string | null]>([
    ['Prowlarr is not configured yet — open Settings', 'prowlarr', 'Prowlarr is not configured yet', "Veltrin needs Prowlarr's address and API key to search."],
    [
      "network error: Failed to connect to 127.0.0.1 port 19697 after 0 ms: Couldn't connect to server",
      'prowlarr',
      "Can't reach Prowlarr at http://127.0.0.1:19697",
      'Check that Prowlarr is running, that the address above is right, and that no firewall blocks the port.',
    ],
    ['network error: Could not resolve host: prowlar.lan', 'prowlarr', "Can't find Prowlarr's host at http://127.0.0.1:19697", 'Check the address above for a typo, and that this computer can reach that network.'],
    ['Prowlarr rejected the request (401): ', 'prowlarr', 'Prowlarr did not accept the API key', 'Copy the key from Prowlarr → Settings → General → API Key into the API key field above.'],
    ['qBittorrent rejected the request (404): ', 'qbit', 'qBittorrent has no such page (404) — is the address right?', 'The address above may point at another program, or qBittorrent may sit under a path prefix.'],
    [
      'qBittorrent login failed — check the username and password',
      'qbit',
      'qBittorrent did not accept the login',
      'Check the username and password above. After several failed logins qBittorrent blocks the address for a while.',
    ],
  ])('%s', (raw, service, title, hint) => {
    const f = describeError(raw, service, { prowlarr: 'http://127.0.0.1:19697' }, 'connections');
    expect(f).toMatchObject({ title, hint, toSettings: false, raw });
    // The same error elsewhere in the app still points the way to Settings.
    expect(`${describeError(raw, service, {}).title} ${describeError(raw, service, {}).hint}`).toMatch(/Settings/);
  });
});

describe("the agent model's errors", () => {
  const endpoint = { baseUrl: 'http://127.0.0.1:11434', model: 'qwen3:8b' };
  it.each<[string, Partial<ReturnType<typeof describeModelError>>]>([
    [
      'agent model unreachable: Failed to connect to 127.0.0.1 port 11434 after 0 ms: Connection refused',
      { kind: 'unreachable', title: "Can't reach the model server at http://127.0.0.1:11434" },
    ],
    ['agent model unreachable: Operation timed out after 120000 milliseconds', { kind: 'unreachable' }],
    ['agent model error 401: {"error":"bad key"}', { kind: 'auth', title: 'The model server at http://127.0.0.1:11434 did not accept the API key' }],
    [
      'agent model error 404: {"error":"model \\"qwen3:8b\\" not found, try pulling it first"}',
      { kind: 'refused', title: 'The model server at http://127.0.0.1:11434 does not offer the agent model “qwen3:8b”' },
    ],
    ['agent model error 400: {"error":"qwen3:8b does not support tools"}', { kind: 'refused', title: 'The agent model “qwen3:8b” does not support tool calls' }],
    ['agent model error 500: out of memory', { kind: 'refused', title: 'The model server at http://127.0.0.1:11434 failed with an error (500)' }],
    ['agent model returned malformed response: not JSON', { kind: 'other', title: 'The agent model “qwen3:8b” gave an answer Veltrin can\'t use' }],
  ])('%s', (raw, expected) => {
    const f = describeModelError(raw, endpoint);
    expect(f).toMatchObject({ ...expected, raw, toSettings: true, settingsTab: 'agent', service: null, down: false });
    // Every wording says what to check, and points at Settings → Agent, never Connections.
    expect(f.hint).toMatch(/\S/);
    expect(`${f.title} ${f.hint}`).not.toContain('Connections');
  });
});
