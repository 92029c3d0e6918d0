// Memory of `veltrin serve` and of veltrin-server over many large searches: resident memory when
// idle (target for veltrin-server: at most 20 MB), after every 10 of 50 searches of 2,000 results,
// and once the last has settled (target: within 20 MB of the idle figure), with the cold start to
// the first answer (target for veltrin-server: at most 100 ms). Prints figures; asserts nothing.
// Run: VELTRIN_BUILD=build node e2e/bench-serve-memory.mjs
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { BUILD, freePort, requireBuild, startServe, startWithFirstLine, stopChild, tempDir, writeDataDir } from './lib.mjs';

const N = 2000;
const SEARCHES = 50;
const TARGET_MB = 20;
const IDLE_TARGET_MB = 20;
const COLD_TARGET_MS = 100;

const rssMb = (pid) => {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : NaN;
};

requireBuild();
const started = await startWithFirstLine(join(BUILD, 'fake_prowlarr'), ['--api-key', 'bench-key', '--empty', '--bulk', String(N)]);
const dataDir = tempDir('bench-mem');
const closed = { url: `http://127.0.0.1:${await freePort()}`, username: '', password: '' };
writeDataDir(dataDir, { prowlarrUrl: started.line, prowlarrApiKey: 'bench-key', qbit: closed });

// Both programs in turn: `veltrin serve` and the headless veltrin-server.
async function measure(program) {
  const t0 = performance.now();
  const serve = await startServe(dataDir, {}, ['--port', '0'], program);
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
    console.log(`[figures] ${program}: cold start to the first answer: ${coldMs.toFixed(0)} ms`);
    console.log(`[figures] ${program}: idle: ${idle.toFixed(1)} MB resident`);
    let bytes = 0;
    for (let i = 1; i <= SEARCHES; ++i) {
      bytes = (await invoke('search', { query: 'p', kind: 'movie', indexerIds: [] })).length;
      if (i % 10 === 0) console.log(`[figures] ${program}: after ${i} searches: ${rssMb(serve.child.pid).toFixed(1)} MB`);
    }
    await sleep(2000);
    const after = rssMb(serve.child.pid);
    const growth = after - idle;
    console.log(`[figures] ${program}: each answer ${(bytes / 1e6).toFixed(2)} MB of JSON; ${SEARCHES} searches later and settled: ${after.toFixed(1)} MB`);
    console.log(`[figures] ${program}: growth over idle: ${growth.toFixed(1)} MB (target: at most ${TARGET_MB} MB) — ${growth <= TARGET_MB ? 'within' : 'OVER'} target`);
    return { program, coldMs, idle, after };
  } finally {
    await stopChild(serve.child);
  }
}

try {
  const rows = [];
  for (const program of ['veltrin', 'veltrin-server']) rows.push(await measure(program));
  console.log('[figures] program          cold start   idle      settled after the searches');
  for (const r of rows)
    console.log(`[figures] ${r.program.padEnd(16)} ${`${r.coldMs.toFixed(0)} ms`.padStart(10)}   ${`${r.idle.toFixed(1)} MB`.padStart(8)}  ${r.after.toFixed(1)} MB`);
  const server = rows[1];
  console.log(`[figures] veltrin-server idle ${server.idle.toFixed(1)} MB (target: at most ${IDLE_TARGET_MB} MB) — ${server.idle <= IDLE_TARGET_MB ? 'within' : 'OVER'} target; cold start ${server.coldMs.toFixed(0)} ms (target: at most ${COLD_TARGET_MS} ms) — ${server.coldMs <= COLD_TARGET_MS ? 'within' : 'OVER'} target`);
} finally {
  await stopChild(started.child);
}
