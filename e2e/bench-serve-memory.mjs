// Memory of `veltrin serve` over many large searches: its resident memory when idle, after every
// 10 of 50 searches of 2,000 results, and once the last has settled (target: within 20 MB of the
// idle figure), with the cold start to the first answer. Prints figures; asserts nothing.
// Run: VELTRIN_BUILD=build node e2e/bench-serve-memory.mjs
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { BUILD, freePort, requireBuild, startServe, startWithFirstLine, stopChild, tempDir, writeDataDir } from './lib.mjs';

const N = 2000;
const SEARCHES = 50;
const TARGET_MB = 20;

const rssMb = (pid) => {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : NaN;
};

requireBuild();
const started = await startWithFirstLine(join(BUILD, 'fake_prowlarr'), ['--api-key', 'bench-key', '--empty', '--bulk', String(N)]);
const dataDir = tempDir('bench-mem');
const closed = { url: `http://127.0.0.1:${await freePort()}`, username: '', password: '' };
writeDataDir(dataDir, { prowlarrUrl: started.line, prowlarrApiKey: 'bench-key', qbit: closed });

const t0 = performance.now();
const serve = await startServe(dataDir);
const base = serve.url.slice(0, serve.url.indexOf('/#'));
const token = serve.url.slice(serve.url.indexOf('#token=') + 7);
const invoke = async (name, args) => {
  const res = await fetch(`${base}/api/invoke/${name}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${name}: ${res.status} ${text.slice(0, 200)}`);
  return text;
};

try {
  await invoke('get_config', {});
  const coldMs = performance.now() - t0;
  await sleep(2000);
  const idle = rssMb(serve.child.pid);
  console.log(`[figures] cold start to the first answer: ${coldMs.toFixed(0)} ms`);
  console.log(`[figures] idle: ${idle.toFixed(1)} MB resident`);
  let bytes = 0;
  for (let i = 1; i <= SEARCHES; ++i) {
    bytes = (await invoke('search', { query: 'p', kind: 'movie', indexerIds: [] })).length;
    if (i % 10 === 0) console.log(`[figures] after ${i} searches: ${rssMb(serve.child.pid).toFixed(1)} MB`);
  }
  await sleep(2000);
  const after = rssMb(serve.child.pid);
  const growth = after - idle;
  console.log(`[figures] each answer ${(bytes / 1e6).toFixed(2)} MB of JSON; ${SEARCHES} searches later and settled: ${after.toFixed(1)} MB`);
  console.log(`[figures] growth over idle: ${growth.toFixed(1)} MB (target: at most ${TARGET_MB} MB) — ${growth <= TARGET_MB ? 'within' : 'OVER'} target`);
} finally {
  await stopChild(serve.child);
  await stopChild(started.child);
}
