// 2,000 releases in one answer: the list must render and scroll without visible lag. The
// figures are printed, not asserted: they depend on the machine.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, it } from 'node:test';
import {
  BUILD,
  freePort,
  launchBrowser,
  requireBuild,
  shot,
  startServe,
  startWithFirstLine,
  stopChild,
  tempDir,
  writeDataDir,
} from '../lib.mjs';

const N = 2000;
let prowlarr, serve, browser, page;

before(async () => {
  requireBuild();
  const started = await startWithFirstLine(join(BUILD, 'fake_prowlarr'), ['--api-key', 'bulk-key', '--empty', '--bulk', String(N)]);
  prowlarr = { child: started.child, url: started.line };
  const dataDir = tempDir('bulk');
  // No qBittorrent is needed here: a closed loopback port stands for it.
  const closed = { url: `http://127.0.0.1:${await freePort()}`, username: '', password: '' };
  writeDataDir(dataDir, { prowlarrUrl: prowlarr.url, prowlarrApiKey: 'bulk-key', qbit: closed });
  serve = await startServe(dataDir);
  browser = await launchBrowser();
  page = await browser.context.newPage();
  await page.goto(serve.url);
});

after(async () => {
  await browser?.close();
  await stopChild(serve?.child);
  await stopChild(prowlarr?.child);
});

it(`renders and scrolls ${N} releases`, async () => {
  // Notes when the search answer has fully arrived and when the first rows are painted.
  await page.evaluate(() => {
    const w = window;
    const orig = w.fetch.bind(w);
    w.fetch = async (...args) => {
      const res = await orig(...args);
      if (String(args[0]).includes('/api/invoke/search')) {
        await res.clone().arrayBuffer();
        w.__answerAt = performance.now();
        w.__painted = new Promise((resolve) => {
          const check = () => {
            if (document.querySelector('[data-release]'))
              requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0));
            else requestAnimationFrame(check);
          };
          check();
        });
      }
      return res;
    };
  });
  // Every bulk title carries a resolution ending in "p", so all of them match this query.
  const box = page.getByRole('textbox', { name: 'Search' });
  await box.fill('p');
  await box.press('Enter');
  await page.locator('[data-release]').first().waitFor({ timeout: 30000 });
  const answerToPaint = await page.evaluate(async () => (await window.__painted) - window.__answerAt);
  // Rows show as indexers answer: the count reaches the whole only once the last has.
  await page.locator('.summary .count', { hasText: `${N} releases` }).waitFor({ timeout: 30000 });
  assert.equal(await page.locator('.summary .count').textContent(), `${N} releases`);
  const inDom = await page.locator('[data-release]').count();
  assert.ok(inDom < 80, `only the visible rows are in the page (${inDom})`);
  await shot(page, '13-bulk-results');

  const scroll = await page.evaluate(async () => {
    const list = document.querySelector('.list');
    const frames = [];
    let last = performance.now();
    while (list.scrollTop + list.clientHeight < list.scrollHeight - 1) {
      list.scrollTop += 900;
      await new Promise((r) => requestAnimationFrame(r));
      const now = performance.now();
      frames.push(now - last);
      last = now;
    }
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const titles = [...document.querySelectorAll('[data-release]')].map((e) => e.dataset.release);
    frames.sort((a, b) => a - b);
    return {
      frames: frames.length,
      median: frames[Math.floor(frames.length / 2)],
      p95: frames[Math.floor(frames.length * 0.95)],
      max: frames[frames.length - 1],
      bottomRows: titles.length,
    };
  });
  assert.ok(scroll.bottomRows > 0 && scroll.bottomRows < 80);
  await shot(page, '14-bulk-scrolled');
  console.log(
    `[figures] ${N} releases: answer to painted list ${answerToPaint.toFixed(1)} ms; ` +
      `scrolling ${scroll.frames} frames of 900 px: median ${scroll.median.toFixed(1)} ms, ` +
      `p95 ${scroll.p95.toFixed(1)} ms, max ${scroll.max.toFixed(1)} ms per frame`,
  );
});
