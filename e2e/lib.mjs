// The real parts the browser tests drive: `veltrin serve`, the fake Prowlarr, a real
// qbittorrent-nox and Debian's Chromium. Everything listens on 127.0.0.1 only.
import { spawn } from 'node:child_process';
import { createHash, pbkdf2Sync, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export const BUILD = process.env.VELTRIN_BUILD;

export function requireBuild() {
  if (!BUILD) throw new Error('VELTRIN_BUILD must name the build directory (make test-e2e sets it)');
  for (const exe of ['veltrin', 'fake_prowlarr'])
    if (!existsSync(join(BUILD, exe))) throw new Error(`${join(BUILD, exe)} is missing: build it first`);
}

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), `veltrin-e2e-${prefix}-`));
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const children = new Set();
process.on('exit', () => {
  for (const c of children) if (c.exitCode == null) c.kill('SIGKILL');
});

// Starts a program and waits for the first line of its standard output.
export function startWithFirstLine(cmd, args, env = {}, timeoutMs = 15000) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(child);
  child.on('exit', () => children.delete(child));
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
    if (stderr.length > 20000) stderr = stderr.slice(-20000);
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${cmd} printed nothing within ${timeoutMs} ms: ${stderr}`));
    }, timeoutMs);
    const rl = createInterface({ input: child.stdout });
    rl.once('line', (line) => {
      clearTimeout(timer);
      child.stdout.resume();
      resolve({ child, line: line.trim(), stderr: () => stderr });
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${cmd} exited (${code}) before printing its address: ${stderr}`));
    });
  });
}

export async function stopChild(child) {
  if (!child || child.exitCode != null || child.signalCode != null) return;
  const done = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const t = setTimeout(() => child.kill('SIGKILL'), 5000);
  await done;
  clearTimeout(t);
}

// ---- qBittorrent ----

function qbitPasswordHash(password) {
  const salt = randomBytes(16);
  const hash = pbkdf2Sync(password, salt, 100000, 64, 'sha512');
  return `@ByteArray(${salt.toString('base64')}:${hash.toString('base64')})`;
}

export class Qbit {
  constructor() {
    this.profile = tempDir('qbit');
    this.username = 'veltrin';
    this.password = `pw-${randomBytes(6).toString('hex')}`;
    this.child = null;
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  async start() {
    if (!this.port) {
      this.port = await freePort();
      this.torrentPort = await freePort();
      this.saveDir = join(this.profile, 'downloads');
      mkdirSync(join(this.profile, 'qBittorrent', 'config'), { recursive: true });
      writeFileSync(
        join(this.profile, 'qBittorrent', 'config', 'qBittorrent.conf'),
        [
          '[LegalNotice]',
          'Accepted=true',
          '',
          '[BitTorrent]',
          'Session\\DHTEnabled=false',
          'Session\\PeXEnabled=false',
          'Session\\LSDEnabled=false',
          `Session\\Port=${this.torrentPort}`,
          'Session\\Interface=lo',
          'Session\\InterfaceName=lo',
          'Session\\QueueingSystemEnabled=false',
          `Session\\DefaultSavePath=${this.saveDir}`,
          '',
          '[Network]',
          'PortForwardingEnabled=false',
          '',
          '[Preferences]',
          'WebUI\\Address=127.0.0.1',
          `WebUI\\Port=${this.port}`,
          `WebUI\\Username=${this.username}`,
          `WebUI\\Password_PBKDF2="${qbitPasswordHash(this.password)}"`,
          'WebUI\\LocalHostAuth=true',
          'WebUI\\AuthSubnetWhitelistEnabled=false',
          'WebUI\\MaxAuthenticationFailCount=1000',
          'WebUI\\BanDuration=1',
          'WebUI\\UseUPnP=false',
          '',
        ].join('\n'),
      );
    }
    const home = this.profile;
    this.child = spawn(
      'qbittorrent-nox',
      [`--profile=${this.profile}`, `--webui-port=${this.port}`, `--torrenting-port=${this.torrentPort}`],
      {
        env: {
          ...process.env,
          HOME: home,
          XDG_CONFIG_HOME: join(home, 'xdg-config'),
          XDG_DATA_HOME: join(home, 'xdg-data'),
          XDG_CACHE_HOME: join(home, 'xdg-cache'),
        },
        stdio: 'ignore',
      },
    );
    children.add(this.child);
    const deadline = Date.now() + 30000;
    while (Date.now() < deadline) {
      if (this.child.exitCode != null) throw new Error('qbittorrent-nox exited at start');
      try {
        const res = await fetch(`${this.url}/api/v2/app/webapiVersion`);
        if (res.status > 0) return;
      } catch {
        /* not up yet */
      }
      await new Promise((r) => setTimeout(r, 150));
    }
    throw new Error('qbittorrent-nox did not answer within 30 s');
  }

  async stop() {
    await stopChild(this.child);
    this.child = null;
  }

  // The fixture's own view of qBittorrent, for checks beside the page.
  async api(path, form) {
    if (!this.cookie) {
      const res = await fetch(`${this.url}/api/v2/auth/login`, {
        method: 'POST',
        headers: { Referer: this.url, 'Content-Type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams({ username: this.username, password: this.password }),
      });
      this.cookie = (res.headers.get('set-cookie') ?? '').split(';')[0];
    }
    const res = await fetch(`${this.url}${path}`, {
      method: form ? 'POST' : 'GET',
      headers: { Referer: this.url, Cookie: this.cookie, 'Content-Type': 'application/x-www-form-urlencoded' },
      body: form ? new URLSearchParams(form) : undefined,
    });
    const text = await res.text();
    try {
      return JSON.parse(text);
    } catch {
      return text;
    }
  }

  // Adds a real single-file torrent whose data already sits in the save folder, so that
  // qBittorrent finds it complete and seeds it.
  async addCompleteTorrent(name, content, category) {
    mkdirSync(this.saveDir, { recursive: true });
    writeFileSync(join(this.saveDir, name), content);
    const { bytes, infoHash } = makeTorrent(name, Buffer.from(content));
    const form = new FormData();
    form.append('torrents', new Blob([bytes], { type: 'application/x-bittorrent' }), `${name}.torrent`);
    form.append('savepath', this.saveDir);
    form.append('category', category);
    await this.api('/api/v2/app/version');
    const res = await fetch(`${this.url}/api/v2/torrents/add`, {
      method: 'POST',
      headers: { Referer: this.url, Cookie: this.cookie },
      body: form,
    });
    const text = await res.text();
    if (!res.ok || text.includes('Fails')) throw new Error(`qBittorrent refused the torrent: ${res.status} ${text}`);
    return infoHash;
  }

  async torrents() {
    return this.api('/api/v2/torrents/info');
  }

  cleanup() {
    rmSync(this.profile, { recursive: true, force: true });
  }
}

// A single-file torrent in bencoding, with its info hash.
export function makeTorrent(name, content) {
  const str = (b) => Buffer.concat([Buffer.from(`${b.length}:`), b]);
  const PIECE = 16384;
  const pieces = [];
  for (let off = 0; off < content.length; off += PIECE)
    pieces.push(createHash('sha1').update(content.subarray(off, off + PIECE)).digest());
  const info = Buffer.concat([
    Buffer.from(`d6:lengthi${content.length}e4:name`),
    str(Buffer.from(name)),
    Buffer.from(`12:piece lengthi${PIECE}e6:pieces`),
    str(Buffer.concat(pieces)),
    Buffer.from('e'),
  ]);
  const bytes = Buffer.concat([Buffer.from('d10:created by11:veltrin-e2e4:info'), info, Buffer.from('e')]);
  return { bytes, infoHash: createHash('sha1').update(info).digest('hex') };
}

// ---- the program ----

export function writeDataDir(dir, { prowlarrUrl, prowlarrApiKey, qbit }) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(
    join(dir, 'config.json'),
    JSON.stringify(
      {
        prowlarrUrl,
        prowlarrApiKey: '',
        qbitUrl: qbit.url,
        qbitUsername: qbit.username,
        qbitPassword: '',
        qbitCategory: 'veltrin',
        addPaused: false,
        agentEnabled: false,
        agentBaseUrl: 'http://127.0.0.1:9',
      },
      null,
      2,
    ),
  );
  writeFileSync(
    join(dir, 'secrets.json'),
    JSON.stringify({ 'veltrin/prowlarrApiKey': prowlarrApiKey, 'veltrin/qbitPassword': qbit.password }),
    { mode: 0o600 },
  );
}

// `program`: veltrin, or veltrin-server (the same without the desktop's libraries).
export async function startServe(dataDir, env = {}, args = ['--port', '0'], program = 'veltrin') {
  const { child, line, stderr } = await startWithFirstLine(join(BUILD, program), ['serve', ...args], {
    VELTRIN_DATA_DIR: dataDir,
    ...env,
  });
  if (!/^http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]+$/.test(line)) throw new Error(`unexpected serve address: ${line}`);
  return { child, url: line, stderr };
}

export async function launchBrowser() {
  const userDataDir = tempDir('chromium');
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 1280, height: 800 },
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

export const ARTIFACTS = new URL('./artifacts/', import.meta.url).pathname;
mkdirSync(ARTIFACTS, { recursive: true });

export async function shot(page, name) {
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
}
