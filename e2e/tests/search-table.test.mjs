// Search as it runs and the results table, in Chromium against `veltrin serve`: the fake Prowlarr
// with its demo data where Uindex answers after 8 s, and a real qbittorrent-nox.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  BUILD,
  Qbit,
  launchBrowser,
  requireBuild,
  shot,
  startServe,
  startWithFirstLine,
  stopChild,
  tempDir,
  writeDataDir,
} from '../lib.mjs';

const API_KEY = 'e2e-live-key-0123';
const SLOW = 'Uindex';

let qbit, prowlarr, serve, browser, page;

const rows = () => page.locator('[data-release]');
const chip = (name) => page.locator(`.ix-chip[data-indexer="${name}"]`);

async function openSearches() {
  const res = await fetch(`${prowlarr.url}/fake/state`);
  return (await res.json()).openSearches;
}

// Polls the fake until it holds n delayed searches open (a bounded wait, not a timing assert).
async function untilOpenSearches(n, limitMs = 5000) {
  const end = Date.now() + limitMs;
  let now = await openSearches();
  while (now !== n && Date.now() < end) {
    await new Promise((r) => setTimeout(r, 50));
    now = await openSearches();
  }
  return now;
}

async function search(text) {
  const box = page.getByRole('textbox', { name: 'Search' });
  await box.fill(text);
  await box.press('Enter');
}

// The rows on screen, top to bottom, with their data.
const rowData = () =>
  rows().evaluateAll((els) =>
    els
      .map((e) => ({
        top: parseFloat(e.style.top),
        title: e.dataset.release,
        size: e.dataset.size === '' ? null : Number(e.dataset.size),
        seeders: e.dataset.seeders === '' ? null : Number(e.dataset.seeders),
        indexer: e.dataset.indexerName || null,
        age: e.dataset.age === '' ? null : Number(e.dataset.age),
        badges: [...e.querySelectorAll('.badge')].map((b) => b.textContent),
      }))
      .sort((a, b) => a.top - b.top),
  );

before(async () => {
  requireBuild();
  qbit = new Qbit();
  await qbit.start();
  const started = await startWithFirstLine(join(BUILD, 'fake_prowlarr'), ['--api-key', API_KEY, '--slow', `${SLOW}=8000`]);
  prowlarr = { child: started.child, url: started.line };
  const dataDir = tempDir('live');
  writeDataDir(dataDir, { prowlarrUrl: prowlarr.url, prowlarrApiKey: API_KEY, qbit });
  serve = await startServe(dataDir);
  browser = await launchBrowser();
  page = await browser.context.newPage();
  page.on('pageerror', (e) => console.error('[page error]', e.message));
  await page.goto(serve.url);
  await page.getByText('Search your indexers. Send to qBittorrent. Done.').waitFor();
});

after(async () => {
  await browser?.close();
  await stopChild(serve?.child);
  await stopChild(prowlarr?.child);
  await qbit?.stop();
  qbit?.cleanup();
});

describe('results as they arrive', () => {
  let shown;

  it('shows the fast indexers’ rows while the slow one still searches', async () => {
    const started = Date.now();
    await search('dune messiah');
    await rows().first().waitFor({ timeout: 5000 });
    // Rows are up while the slow indexer is still waiting.
    assert.equal(await chip(SLOW).getAttribute('data-state'), 'waiting');
    assert.equal(await chip('TorrentsCSV').getAttribute('data-state'), 'done');
    assert.match(await chip('TorrentsCSV').textContent(), /^TorrentsCSV \d+$/);
    assert.equal(await untilOpenSearches(1), 1);
    console.log(`[figures] first rows on screen after ${Date.now() - started} ms (slow indexer answers at 8000 ms)`);
    shown = (await rowData()).map((r) => r.title);
    assert.ok(shown.length > 0);
    await shot(page, 'live-01-waiting');
    await page.waitForTimeout(Math.max(0, 2000 - (Date.now() - started)));
  });

  it('Stop ends the search at once, keeps the rows, and the slow request is gone', async () => {
    await page.getByRole('button', { name: 'Stop' }).click();
    await page.locator(`.ix-chip[data-indexer="${SLOW}"][data-state="stopped"]`).waitFor({ timeout: 3000 });
    await page.getByRole('button', { name: 'Stop' }).waitFor({ state: 'detached' });
    assert.deepEqual(
      (await rowData()).map((r) => r.title),
      shown,
    );
    assert.match(await chip(SLOW).getAttribute('title'), /^Uindex: stopped after/);
    assert.equal(await untilOpenSearches(0), 0, 'the slow request is still open at the fake Prowlarr');
    await shot(page, 'live-02-stopped');
  });

  it('a new search stops the one before', async () => {
    await search('dune messiah');
    await rows().first().waitFor({ timeout: 5000 });
    assert.equal(await untilOpenSearches(1), 1);
    await search('harbor lights');
    await page.locator('[data-release^="The.Harbor.Lights"]').first().waitFor({ timeout: 5000 });
    // The first search's slow request was cancelled; only the new one's is open.
    assert.equal(await untilOpenSearches(1), 1);
    await page.getByRole('button', { name: 'Stop' }).click();
    assert.equal(await untilOpenSearches(0), 0);
  });
});

describe('the results table', () => {
  const ordered = (values, dir, cmp) => {
    const known = values.filter((v) => v != null);
    const missingLast = values.slice(known.length).every((v) => v == null);
    for (let i = 1; i < known.length; i++) {
      const c = cmp(known[i - 1], known[i]);
      if (dir === 'asc' ? c > 0 : c < 0) return false;
    }
    return missingLast;
  };
  const num = (a, b) => a - b;
  const text = (a, b) => a.toLowerCase().localeCompare(b.toLowerCase());

  it('sorts each column both ways from its header', async () => {
    await search('dune messiah');
    await rows().nth(2).waitFor({ timeout: 5000 });
    await page.getByRole('button', { name: 'Stop' }).click();
    await page.getByRole('button', { name: 'Stop' }).waitFor({ state: 'detached' });
    const columns = [
      ['title', 'title', text, 'asc'],
      ['size', 'size', num, 'desc'],
      ['seeders', 'seeders', num, 'desc'],
      ['indexer', 'indexer', text, 'asc'],
      ['age', 'age', num, 'asc'], // newest first: fewest days first
    ];
    for (const [key, field, cmp, firstDir] of columns) {
      const header = page.locator(`.th[data-sort="${key}"]`);
      for (const dir of [firstDir, firstDir === 'asc' ? 'desc' : 'asc']) {
        await header.click();
        const want = (key === 'age' ? (dir === 'asc' ? 'descending' : 'ascending') : dir === 'asc' ? 'ascending' : 'descending');
        assert.equal(await header.getAttribute('aria-sort'), want, key);
        const values = (await rowData()).map((r) => r[field]);
        assert.ok(ordered(values, dir, cmp), `${key} ${dir}: ${JSON.stringify(values)}`);
      }
    }
    // "Best" stays one click away and is the switch's first choice.
    await page.getByRole('radio', { name: 'Best' }).click();
    assert.equal(await page.locator('.th[aria-sort="none"]').count(), 5);
  });

  it('filters combine, Clear filters brings everything back, and all of it survives a reload', async () => {
    const all = (await rowData()).length;
    await page.getByRole('button', { name: '2160p', exact: true }).click();
    await page.getByRole('button', { name: '1080p', exact: true }).click();
    let data = await rowData();
    assert.ok(data.length > 0 && data.length < all);
    for (const r of data) assert.ok(r.badges.includes('1080p') || r.badges.includes('2160p'), r.title);
    await page.getByRole('spinbutton', { name: 'Min seeders' }).fill('500');
    data = await rowData();
    assert.ok(data.length > 0);
    for (const r of data) assert.ok(r.seeders >= 500 && (r.badges.includes('1080p') || r.badges.includes('2160p')), r.title);
    await page.getByRole('spinbutton', { name: 'Max GB' }).fill('50');
    await page.getByRole('textbox', { name: 'Filter results' }).fill('dune');
    data = await rowData();
    for (const r of data) assert.ok(r.seeders >= 500 && r.size <= 50e9 && /dune/i.test(r.title), r.title);
    const kept = data.map((r) => r.title);
    assert.ok(kept.length > 0);
    await page.locator('.th[data-sort="seeders"]').click();
    await page.getByRole('radio', { name: 'Movies' }).click();

    // Filters that hide everything say so, and Clear filters is right there.
    await page.getByRole('spinbutton', { name: 'Min seeders' }).fill('999999');
    await page.getByText(/^Filters hide \d+ results?\.$/).waitFor();
    await page.locator('.empty').getByRole('button', { name: 'Clear filters' }).click();
    assert.equal((await rowData()).length, all);

    // Set them again, then reload: the table comes back the same way.
    await page.getByRole('button', { name: '2160p', exact: true }).click();
    await page.getByRole('button', { name: '1080p', exact: true }).click();
    await page.getByRole('spinbutton', { name: 'Min seeders' }).fill('500');
    await page.getByRole('spinbutton', { name: 'Max GB' }).fill('50');
    await page.getByRole('textbox', { name: 'Filter results' }).fill('dune');
    await page.locator('.th[data-sort="size"]').click();
    await page.locator('.th[data-sort="size"]').click();
    const before = (await rowData()).map((r) => r.title);
    await page.reload();
    await page.getByText('Search your indexers. Send to qBittorrent. Done.').waitFor();
    assert.equal(await page.getByRole('radio', { name: 'Movies' }).getAttribute('aria-checked'), 'true');
    await search('dune messiah');
    await rows().first().waitFor({ timeout: 5000 });
    await page.getByRole('button', { name: 'Stop' }).click();
    await page.getByRole('button', { name: 'Stop' }).waitFor({ state: 'detached' });
    for (const v of ['2160p', '1080p'])
      assert.equal(await page.getByRole('button', { name: v, exact: true }).getAttribute('aria-pressed'), 'true', v);
    assert.equal(await page.getByRole('spinbutton', { name: 'Min seeders' }).inputValue(), '500');
    assert.equal(await page.getByRole('spinbutton', { name: 'Max GB' }).inputValue(), '50');
    assert.equal(await page.getByRole('textbox', { name: 'Filter results' }).inputValue(), 'dune');
    assert.equal(await page.locator('.th[data-sort="size"]').getAttribute('aria-sort'), 'ascending');
    assert.deepEqual((await rowData()).map((r) => r.title), before);
    await shot(page, 'live-03-table-after-reload');
    await page.locator('.filter-row').getByRole('button', { name: 'Clear filters' }).click();
    await page.getByRole('radio', { name: 'All' }).click();
    await page.getByRole('radio', { name: 'Best' }).click();
  });

  it('Esc clears the search box', async () => {
    const box = page.getByRole('textbox', { name: 'Search' });
    await box.fill('something');
    await box.press('Escape');
    assert.equal(await box.inputValue(), '');
  });

  it('keeps a readable title at 800 px: age and indexer give way', async () => {
    await search('dune messiah');
    await rows().first().waitFor({ timeout: 5000 });
    await page.getByRole('button', { name: 'Stop' }).click();
    await page.setViewportSize({ width: 800, height: 700 });
    const first = rows().first();
    const [titleW, rowW] = await first.evaluate((e) => [e.querySelector('.title').clientWidth, e.clientWidth]);
    assert.ok(titleW >= rowW * 0.4, `title ${titleW} px of ${rowW} px`);
    assert.equal(await first.locator('.col-age').evaluate((e) => getComputedStyle(e).display), 'none');
    assert.equal(await first.locator('.col-indexer').evaluate((e) => getComputedStyle(e).display), 'none');
    await shot(page, 'live-04-800px');
    await page.setViewportSize({ width: 1280, height: 800 });
  });
});

describe('already in qBittorrent', () => {
  const title = 'Dune.Messiah.2026.1080p.WEB-DL.DDP5.1.Atmos.H.264-FLUX';

  it('marks a grabbed release after a reload and asks before grabbing it again', async () => {
    const row = page.locator(`[data-release="${title}"]`);
    await row.waitFor({ timeout: 5000 });
    assert.equal(await row.locator('.badge', { hasText: 'already in qBittorrent' }).count(), 0);
    await row.getByRole('button', { name: 'Grab' }).click();
    await row.getByRole('button', { name: 'Sent' }).waitFor();
    // qBittorrent lists it: the mark comes from its list, not from this page's memory.
    const end = Date.now() + 15000;
    while (!(await qbit.torrents()).some((t) => t.hash === 'd4e6f8a0b1c3d5e7f9a1b3c5d7e9f0a2b4c6d8e1') && Date.now() < end)
      await new Promise((r) => setTimeout(r, 200));
    await page.reload();
    await search('dune messiah');
    await row.locator('.badge', { hasText: 'already in qBittorrent' }).waitFor({ timeout: 5000 });
    assert.equal(await row.getAttribute('data-held'), 'true');
    await row.getByRole('button', { name: 'Grab' }).click();
    const ask = page.getByRole('alertdialog', { name: 'Already in qBittorrent' });
    await ask.waitFor();
    await ask.getByRole('button', { name: 'Cancel' }).click();
    await ask.waitFor({ state: 'detached' });
    assert.equal(await row.getByRole('button', { name: 'Grab' }).count(), 1, 'nothing was sent');
    await page.getByRole('button', { name: 'Stop' }).click().catch(() => {});
  });
});
