// Browser benchmark: one search of 2,000 results through `veltrin serve` in Chromium, from the
// Search button to all rows on screen (and to the first indexer's rows, which show as they
// arrive), next to the same search through `veltrin invoke`. Prints figures (median of 5 each);
// asserts nothing. Run: VELTRIN_BUILD=build node e2e/bench-search.mjs
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import {
  BUILD,
  freePort,
  launchBrowser,
  requireBuild,
  startServe,
  startWithFirstLine,
  stopChild,
  tempDir,
  writeDataDir,
} from './lib.mjs';

const N = 2000;
const RUNS = 5;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (ms) => `${ms.toFixed(0)} ms`;

requireBuild();
const started = await startWithFirstLine(join(BUILD, 'fake_prowlarr'), ['--api-key', 'bench-key', '--empty', '--bulk', String(N)]);
const prowlarr = { child: started.child, url: started.line };
const dataDir = tempDir('bench');
const closed = { url: `http://127.0.0.1:${await freePort()}`, username: '', password: '' };
writeDataDir(dataDir, { prowlarrUrl: prowlarr.url, prowlarrApiKey: 'bench-key', qbit: closed });

// The command line: the same search, the whole process each time.
const cli = [];
for (let i = 0; i < RUNS; ++i) {
  const t0 = performance.now();
  const r = spawnSync(join(BUILD, 'veltrin'), ['invoke', 'search', JSON.stringify({ query: 'p', kind: 'movie', indexerIds: [] })], {
    env: { ...process.env, VELTRIN_DATA_DIR: dataDir, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent' },
    maxBuffer: 64 << 20,
  });
  cli.push(performance.now() - t0);
  if (r.status !== 0) throw new Error(`veltrin invoke search failed: ${r.stderr}`);
  if (i === 0) console.log(`[figures] answer of the search command: ${(r.stdout.length / 1e6).toFixed(2)} MB of JSON`);
}

const serve = await startServe(dataDir);
const browser = await launchBrowser();
const page = await browser.context.newPage();
await page.goto(serve.url);
// Notes when each search answer starts and ends arriving.
await page.evaluate(() => {
  const w = window;
  const orig = w.fetch.bind(w);
  w.fetch = async (...args) => {
    const sentAt = performance.now();
    const res = await orig(...args);
    if (String(args[0]).includes('/api/invoke/search')) {
      w.__headersAt = performance.now();
      // The core's own time for the command; the answer leaves it that long after the request.
      const dur = /command;dur=([\d.]+)/.exec(res.headers.get('server-timing') ?? '');
      w.__coreDoneAt = dur ? sentAt + Number(dur[1]) : w.__headersAt;
      w.__encoding = res.headers.get('content-encoding') ?? 'none';
      await res.clone().arrayBuffer();
      w.__bodyAt = performance.now();
    }
    return res;
  };
});

const total = [];
const firstRows = [];
const coreToRows = [];
let encoding = '';
const box = page.getByRole('textbox', { name: 'Search' });
for (let i = 0; i < RUNS; ++i) {
  await page.evaluate(() => {
    window.__headersAt = 0;
    window.__bodyAt = 0;
  });
  await box.fill('p');
  // The Search button is clicked inside the page, so the clock starts there.
  const t = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const button = [...document.querySelectorAll('.searchbar button')].find((b) => b.textContent.trim() === 'Search');
        const start = performance.now();
        button.click();
        let first = 0;
        let cleared = false;
        const check = () => {
          // The previous search's rows go first; then the first rows of this one.
          if (!document.querySelector('[data-release]')) cleared = true;
          if (cleared && !first && document.querySelector('[data-release]')) first = performance.now();
          const count = document.querySelector('.summary .count')?.textContent ?? '';
          if (window.__bodyAt && count.startsWith('2000') && document.querySelector('[data-release]'))
            requestAnimationFrame(() =>
              setTimeout(
                () =>
                  resolve({
                    start,
                    first: first || performance.now(),
                    end: performance.now(),
                    coreDone: window.__coreDoneAt,
                    encoding: window.__encoding,
                  }),
                0,
              ),
            );
          else requestAnimationFrame(check);
        };
        check();
      }),
  );
  total.push(t.end - t.start);
  firstRows.push(t.first - t.start);
  coreToRows.push(t.end - t.coreDone);
  encoding = t.encoding;
  await page.evaluate(() => document.querySelector('.list')?.scrollTo(0, 0));
}

console.log(`[figures] ${N} results, median of ${RUNS}:`);
console.log(`[figures]   veltrin invoke search (whole process): ${fmt(median(cli))}`);
console.log(`[figures]   Chromium via veltrin serve, click to all ${N} rows on screen: ${fmt(median(total))} (runs: ${total.map(fmt).join(', ')})`);
console.log(`[figures]   Chromium via veltrin serve, click to the first rows on screen: ${fmt(median(firstRows))} (runs: ${firstRows.map(fmt).join(', ')})`);
console.log(`[figures]   answer leaving the core to rows on screen: ${fmt(median(coreToRows))} (runs: ${coreToRows.map(fmt).join(', ')})`);
console.log(`[figures]   content encoding of the answer: ${encoding}`);

await browser.close();
await stopChild(serve.child);
await stopChild(prowlarr.child);
process.exit(0);
