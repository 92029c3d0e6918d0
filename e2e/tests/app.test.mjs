// The whole program in Chromium: `veltrin serve`, the fake Prowlarr with its demo data and a
// real qbittorrent-nox. The tests run in order on one page, as a user would go through it.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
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

const API_KEY = 'e2e-key-0123456789';
const WEAK = 30; // releases of the bulk indexers, which answer every query

let qbit, prowlarr, serve, browser, page, dataDir;

async function prowlarrApi(path, init = {}) {
  const res = await fetch(`${prowlarr.url}${path}`, { ...init, headers: { 'X-Api-Key': API_KEY, ...(init.headers ?? {}) } });
  return res.json();
}

const toast = (text) => page.locator('.toast', { hasText: text }).first();

// Dismisses every toast by clicking it, so that a later wait sees only new ones.
async function clearToasts() {
  while ((await page.locator('.toast').count()) > 0)
    await page.locator('.toast').first().click({ timeout: 1000 }).catch(() => {}); // it may expire meanwhile
}
const rows = () => page.locator('[data-release]');

async function search(text) {
  const box = page.getByRole('textbox', { name: 'Search' });
  await box.fill(text);
  await box.press('Enter');
}

before(async () => {
  requireBuild();
  qbit = new Qbit();
  await qbit.start();
  const started = await startWithFirstLine(join(BUILD, 'fake_prowlarr'), ['--api-key', API_KEY, '--bulk', String(WEAK)]);
  prowlarr = { child: started.child, url: started.line };
  dataDir = tempDir('data');
  writeDataDir(dataDir, { prowlarrUrl: prowlarr.url, prowlarrApiKey: API_KEY, qbit });
  serve = await startServe(dataDir);
  browser = await launchBrowser();
  page = await browser.context.newPage();
  page.on('pageerror', (e) => console.error('[page error]', e.message));
  await page.goto(serve.url);
});

after(async () => {
  await browser?.close();
  await stopChild(serve?.child);
  await stopChild(prowlarr?.child);
  await qbit?.stop();
  qbit?.cleanup();
});

describe('frame', () => {
  it('keeps the token out of the address bar and shows no demo strip', async () => {
    await page.getByText('Search your indexers. Send to qBittorrent. Done.').waitFor();
    assert.ok(!page.url().includes('token'), page.url());
    assert.equal(await page.locator('.demo-strip').count(), 0);
  });

  it('shows both services green with their versions in the tooltips', async () => {
    const prow = page.locator('.status-dot[data-service="Prowlarr"]');
    const qb = page.locator('.status-dot[data-service="qBittorrent"]');
    await page.locator('.status-dot.ok[data-service="qBittorrent"]').waitFor({ timeout: 15000 });
    await page.locator('.status-dot.ok[data-service="Prowlarr"]').waitFor();
    assert.equal(await prow.getAttribute('title'), 'Prowlarr 1.24.3.4754');
    assert.match(await qb.getAttribute('title'), /^qBittorrent v?\d+\.\d+/);
  });

  it('names each view with its shortcut', async () => {
    for (const tip of ['Search (Ctrl+1)', 'Downloads (Ctrl+4)', 'Settings (Ctrl+5)', 'Home'])
      assert.equal(await page.getByRole('button', { name: tip, exact: true }).count(), 1, tip);
    await shot(page, '01-landing');
  });

  it('switches views with Ctrl+number but not with Shift or Alt', async () => {
    await page.keyboard.press('Control+Shift+4');
    await page.keyboard.press('Control+Alt+5');
    assert.equal(await page.locator('.view').getAttribute('data-view'), 'search');
    await page.keyboard.press('Control+4');
    await page.getByRole('heading', { name: 'Downloads' }).waitFor();
    await page.keyboard.press('Control+5');
    await page.getByRole('button', { name: 'Save changes' }).waitFor();
    await page.keyboard.press('Control+1');
    await page.getByText('Search your indexers. Send to qBittorrent. Done.').waitFor();
  });

  it('a blank query does nothing and keeps the landing page', async () => {
    await search('   ');
    await page.waitForTimeout(300);
    assert.equal(await page.locator('.search-landing').count(), 1);
  });
});

describe('search', () => {
  it('lists ranked releases with badges, duplicates folded and indexer chips', async () => {
    await search('dune messiah');
    await rows().first().waitFor();
    const first = rows().first();
    assert.equal(
      await first.getAttribute('data-release'),
      'Dune.Messiah.2026.2160p.UHD.BluRay.REMUX.DV.HDR.HEVC.TrueHD.Atmos.7.1-FRAMESTOR',
    );
    const badges = await first.locator('.badge').allTextContents();
    for (const b of ['Movie', '2160p', 'Remux', 'x265', 'Atmos', 'DV', '×2 sources']) assert.ok(badges.includes(b), `${b} in ${badges}`);
    assert.equal(await first.locator('.badge', { hasText: '×2 sources' }).getAttribute('title'), 'Also on: TorrentsCSV');

    const summary = page.locator('.summary');
    const n = await rows().count();
    assert.ok(n >= 5, `rows: ${n}`);
    assert.match(await summary.locator('.count').textContent(), /^\d+ releases$/);
    assert.match(await summary.textContent(), / · (1 duplicate|([02-9]|\d\d+) duplicates) folded/);

    const chips = await page.locator('.ix-chip').allTextContents();
    assert.ok(chips.includes('TorrentsCSV 4'), chips.join(' | '));
    assert.ok(chips.some((c) => c === 'TorrentDown… 1'), chips.join(' | '));
    assert.match(await page.locator('.ix-chip[data-indexer="Uindex"]').getAttribute('title'), /^Uindex: 2 results in \d+\.\ds$/);
    await shot(page, '02-results');
  });

  it('opens the indexer page outside the app', async () => {
    const first = rows().first();
    await first.hover();
    const link = first.getByRole('link', { name: 'Open on indexer' });
    const href = await link.getAttribute('href');
    assert.match(href, /^http:\/\/127\.0\.0\.1:\d+\/details\//);
    await browser.context.route(href, (route) => route.fulfill({ contentType: 'text/html', body: '<title>details</title>' }));
    const [opened] = await Promise.all([browser.context.waitForEvent('page'), link.click()]);
    await opened.waitForLoadState('domcontentloaded').catch(() => {});
    assert.equal(opened.url(), href);
    assert.ok(page.url().startsWith(new URL(serve.url).origin), 'the app page stays where it was');
    await opened.close();
  });

  it('hides weak matches until asked for', async () => {
    const count = async () => Number((await page.locator('.summary .count').textContent()).split(' ')[0]);
    const before = await count();
    const toggle = page.getByRole('button', { name: `show ${WEAK} weak matches` });
    assert.equal(await toggle.getAttribute('title'), "Release names that don't contain your search terms — usually indexer filler");
    await toggle.click();
    assert.equal(await count(), before + WEAK);
    assert.ok((await page.locator('.row.weak').count()) > 0);
    await page.getByRole('button', { name: 'hide weak matches' }).click();
    assert.equal(await count(), before);
    assert.equal(await page.locator('.row.weak').count(), 0);
  });

  it('quick filters keep matching releases and count what they drop', async () => {
    const all = await rows().count();
    await page.getByRole('button', { name: '1080p', exact: true }).click();
    const kept = await rows().count();
    assert.ok(kept > 0 && kept < all);
    for (const r of await rows().all()) assert.ok((await r.locator('.badge').allTextContents()).includes('1080p'));
    assert.equal(await page.locator('.filtered-out').textContent(), `${all - kept} filtered out`);
    await page.getByRole('button', { name: 'x265', exact: true }).click();
    assert.equal(await rows().count(), 1);
    await page.getByRole('button', { name: 'x265', exact: true }).click();
    await page.getByRole('button', { name: '1080p', exact: true }).click();
    assert.equal(await rows().count(), all);
    assert.equal(await page.locator('.filtered-out').count(), 0);
  });

  it('sorts by seeders and by size', async () => {
    const seeds = async () =>
      Promise.all((await rows().all()).map(async (r) => Number((await r.locator('.seeds').textContent()).split(' ')[0])));
    await page.getByRole('radio', { name: 'Seeds' }).click();
    const s = await seeds();
    assert.deepEqual(s, [...s].sort((a, b) => b - a));
    assert.equal(s[0], 2250);
    await page.getByRole('radio', { name: 'Size' }).click();
    assert.match(await rows().first().getAttribute('data-release'), /REMUX/);
    await page.getByRole('radio', { name: 'Best' }).click();
  });

  it('Home clears the results when Search is already showing', async () => {
    await page.keyboard.press('Control+5');
    await page.getByRole('button', { name: 'Home' }).click();
    assert.ok((await rows().count()) > 0, 'switching back keeps the results');
    await page.getByRole('button', { name: 'Home' }).click();
    await page.locator('.search-landing').waitFor();
    assert.equal(await page.getByRole('textbox', { name: 'Search' }).inputValue(), '');
  });
});

describe('grab and downloads', () => {
  const magnetTitle = 'The.Harbor.Lights.S02E05.720p.HDTV.x264-SYNCOPY';
  const fileTitle = 'Dune Messiah 2026 1080p BluRay x265 HDR10 DDP5.1-RARBG';

  it('sends a release to qBittorrent and shows it as sent', async () => {
    await search('harbor lights');
    const row = page.locator(`[data-release="${magnetTitle}"]`);
    await row.waitFor();
    await row.getByRole('button', { name: 'Grab' }).click();
    await toast(`Sent to qBittorrent: ${magnetTitle}`).waitFor();
    await row.getByRole('button', { name: 'Sent' }).waitFor();
    assert.ok(await row.getByRole('button', { name: 'Sent' }).isDisabled());
    const torrents = await qbit.torrents();
    assert.deepEqual(
      torrents.map((t) => [t.hash, t.category]),
      [['a7b9c1d3e4f6a8b0c2d4e6f8a0b1c3d5e7f9a1b4', 'veltrin']],
    );
  });

  it('grabs a release that has only a download address (torrent file through Prowlarr)', async () => {
    await search('dune messiah');
    const row = page.locator(`[data-release="${fileTitle}"]`);
    await row.waitFor();
    await row.getByRole('button', { name: 'Grab' }).click();
    const answer = toast(fileTitle).or(page.locator('.toast[data-tone="bad"]')).first();
    await answer.waitFor();
    assert.equal(await answer.textContent(), `Sent to qBittorrent: ${fileTitle}`);
    assert.equal((await qbit.torrents()).length, 2);
  });

  it('Ctrl+4 shows the torrents with state, size and progress', async () => {
    await page.keyboard.press('Control+4');
    const card = page.locator('tr[data-hash="a7b9c1d3e4f6a8b0c2d4e6f8a0b1c3d5e7f9a1b4"]');
    await card.waitFor();
    assert.match(await card.locator('.name').textContent(), /Harbor|a7b9c1d3/i);
    const ours = (await qbit.torrents()).filter((t) => t.category === 'veltrin');
    assert.equal(await page.locator('tr[data-hash]').count(), ours.length);
    assert.match(await card.locator('[data-label]').textContent(), /^(Fetching metadata|Stalled|Downloading|Queued|Checking)$/);
    assert.match(await card.locator('.pct').textContent(), /^\d+(\.\d)?%$|^100%$/);
    await page.locator('.speeds').waitFor();
    await shot(page, '03-downloads');
    // A magnet still fetching its metadata has no content path, so no folder to open.
    const magnet = (await qbit.torrents()).find((t) => t.hash === 'a7b9c1d3e4f6a8b0c2d4e6f8a0b1c3d5e7f9a1b4');
    assert.equal(magnet.content_path, '');
    await card.hover();
    assert.equal(await card.getByRole('button', { name: 'Open folder' }).count(), 0);
  });

  it('a complete torrent reads as seeding with its ratio, and its folder is shown as a path', async () => {
    const hash = await qbit.addCompleteTorrent('e2e-sample.bin', 'x'.repeat(40000), 'veltrin');
    const card = page.locator(`tr[data-hash="${hash}"]`);
    await page.waitForFunction(
      (h) => document.querySelector(`tr[data-hash="${h}"] [data-label]`)?.textContent === 'Seeding',
      hash,
      { timeout: 15000 },
    );
    assert.equal(await card.locator('[data-tone]').getAttribute('data-tone'), 'done');
    assert.equal(await card.locator('.pct').textContent(), '100%');
    assert.match(await card.locator('.meta').textContent(), /40\.0 KB \/ 40\.0 KB/);
    assert.equal(await card.locator('.c-ratio').textContent(), '0.00');
    await shot(page, '03b-downloads-seeded');
    // The browser cannot open folders: the path is shown instead.
    const path = (await qbit.torrents()).find((t) => t.hash === hash).content_path;
    assert.equal(path, join(qbit.saveDir, 'e2e-sample.bin'));
    await card.hover();
    await card.getByRole('button', { name: 'Open folder' }).click();
    await toast(path).waitFor();
    await card.getByRole('button', { name: 'Remove…' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Remove (keeps files)' }).click();
    await card.waitFor({ state: 'detached', timeout: 8000 });
    assert.ok(existsSync(path), 'the files stay on disk');
  });

  it('pauses, resumes and removes a torrent, keeping its files', async () => {
    const hash = 'a7b9c1d3e4f6a8b0c2d4e6f8a0b1c3d5e7f9a1b4';
    const card = page.locator(`tr[data-hash="${hash}"]`);
    await card.hover();
    await card.getByRole('button', { name: 'Pause' }).click();
    await card.getByRole('button', { name: 'Resume' }).waitFor({ timeout: 8000 });
    assert.match(await card.locator('[data-label]').textContent(), /^(Paused|Stopped)$/);
    // Stopped by the user: its own grey tone, apart from healthy and stuck torrents.
    assert.equal(await card.locator('[data-tone]').getAttribute('data-tone'), 'stopped');
    await card.getByRole('button', { name: 'Resume' }).click();
    await card.getByRole('button', { name: 'Pause' }).waitFor({ timeout: 8000 });
    const name = await card.locator('.name').textContent();
    await card.getByRole('button', { name: 'Remove…' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Remove (keeps files)' }).click();
    await toast(`Removed ${name}`).waitFor();
    await card.waitFor({ state: 'detached', timeout: 8000 });
    assert.deepEqual((await qbit.torrents()).map((t) => t.hash).includes(hash), false);
  });

  it('"Everything" lists torrents outside the category too', async () => {
    await qbit.api('/api/v2/torrents/add', {
      urls: 'magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=outside',
      paused: 'true',
      stopped: 'true',
    });
    await page.getByRole('radio', { name: 'Everything' }).click();
    await page.locator('tr[data-hash="0123456789abcdef0123456789abcdef01234567"]').waitFor({ timeout: 8000 });
    await page.getByRole('radio', { name: 'Veltrin' }).click();
    await page.locator('tr[data-hash="0123456789abcdef0123456789abcdef01234567"]').waitFor({ state: 'detached', timeout: 8000 });
  });

  it('keeps the last list under an amber strip while qBittorrent is down', async () => {
    const hash = '89abcdef0123456789abcdef0123456789abcdef';
    await qbit.api('/api/v2/torrents/add', { urls: `magnet:?xt=urn:btih:${hash}&dn=kept`, category: 'veltrin' });
    const card = page.locator(`tr[data-hash="${hash}"]`);
    await card.waitFor({ timeout: 8000 });
    const strip = page.getByText("qBittorrent didn't answer the last check — showing the previous state");
    await qbit.stop();
    try {
      await strip.waitFor({ timeout: 6000 });
      assert.equal(await card.count(), 1);
      await shot(page, '04-downloads-strip');
    } finally {
      await qbit.start();
    }
    await strip.waitFor({ state: 'detached', timeout: 10000 });
    assert.equal(await card.count(), 1);
  });
});

describe('settings', () => {
  const footerButton = (name) => page.locator('.footer').getByRole('button', { name, exact: true });

  it('shows the real settings file and a clean footer', async () => {
    await page.keyboard.press('Control+5');
    await page.getByText(join(dataDir, 'config.json')).waitFor();
    assert.ok(await footerButton('Save changes').isDisabled());
    assert.equal(await footerButton('Test connections').count(), 1);
    assert.equal(await page.getByText('Unsaved changes').count(), 0);
  });

  it('tests the connections and shows a result line in each card', async () => {
    await footerButton('Test connections').click();
    const prow = page.locator('section[aria-label="Prowlarr"] .result-line');
    const qb = page.locator('section[aria-label="qBittorrent"] .result-line');
    await prow.waitFor({ timeout: 15000 });
    assert.equal(await prow.textContent(), 'Prowlarr 1.24.3.4754');
    assert.ok((await prow.getAttribute('class')).includes('ok'));
    assert.match(await qb.textContent(), /^qBittorrent v?\d/);
    await shot(page, '05-settings-connections');
  });

  it('an edit is unsaved until saved; a wrong key then fails the search', async () => {
    const key = page.locator('section[aria-label="Prowlarr"] input[type="password"]');
    await key.fill('wrong-key');
    await page.getByText('Unsaved changes').waitFor();
    assert.equal(await footerButton('Save & test connections').count(), 1);
    await footerButton('Save & test connections').click();
    const prow = page.locator('section[aria-label="Prowlarr"] .result-line.bad');
    await prow.waitFor({ timeout: 15000 });
    assert.equal(await prow.textContent(), 'Prowlarr did not accept the API key');
    const raw = page.locator('section[aria-label="Prowlarr"] details.service-error-raw code');
    assert.match(await raw.textContent(), /^Prowlarr rejected the request \(401\)/);
    // The key that failed is saved only when the user says so.
    assert.equal(await toast('Settings saved').count(), 0);
    await page.getByRole('button', { name: 'Save anyway' }).click();
    await toast('Settings saved').waitFor();
    assert.equal(await page.getByText('Unsaved changes').count(), 0);
    await page.locator('.status-dot.bad[data-service="Prowlarr"]').waitFor();
    // The secret goes to the secrets file, never into config.json.
    const onDisk = JSON.parse(readFileSync(join(dataDir, 'config.json'), 'utf8'));
    assert.equal(onDisk.prowlarrApiKey, '');
    assert.equal(JSON.parse(readFileSync(join(dataDir, 'secrets.json'), 'utf8'))['veltrin/prowlarrApiKey'], 'wrong-key');

    await page.keyboard.press('Control+1');
    await search('dune');
    await page.getByRole('heading', { name: 'Search failed' }).waitFor();
    assert.equal(await page.locator('.empty .service-error-title').textContent(), 'Prowlarr did not accept the API key');
    assert.match(await page.locator('.empty details code').textContent(), /^Prowlarr rejected the request \(401\)/);
    assert.equal(await rows().count(), 0);
    await shot(page, '06-search-failed');

    await page.keyboard.press('Control+5');
    await key.fill(API_KEY);
    await clearToasts();
    await footerButton('Save changes').click();
    await toast('Settings saved').waitFor();
    await page.locator('.status-dot.ok[data-service="Prowlarr"]').waitFor({ timeout: 15000 });
  });

  it('reads typed numbers by each field rule and keeps resolution order', async () => {
    await page.getByRole('tab', { name: 'Following' }).click();
    const minutes = page.locator('label.fld', { hasText: 'Check every (minutes)' }).locator('input');
    await minutes.fill('45');
    await page.getByText('Unsaved changes').waitFor();
    await minutes.fill('abc'); // reads as 30, the saved value: nothing left unsaved
    await page.getByText('Unsaved changes').waitFor({ state: 'detached' });
    await page.getByRole('button', { name: '720p', exact: true }).click();
    await page.getByRole('button', { name: '2160p', exact: true }).click();
    await page.getByRole('button', { name: '720p', exact: true }).click();
    await page.getByText('Unsaved changes').waitFor();
    await shot(page, '07-settings-following');
    await clearToasts();
    await footerButton('Save changes').click();
    await toast('Settings saved').waitFor();
    let onDisk = JSON.parse(readFileSync(join(dataDir, 'config.json'), 'utf8'));
    assert.equal(onDisk.schedulerMinutes, 30);
    assert.deepEqual(onDisk.defaultQuality.resolutions, ['1080p', '2160p', '720p']);
    await minutes.fill('2');
    await footerButton('Save changes').click();
    await page.getByText('Unsaved changes').waitFor({ state: 'detached' });
    onDisk = JSON.parse(readFileSync(join(dataDir, 'config.json'), 'utf8'));
    assert.equal(onDisk.schedulerMinutes, 5);
  });

  it('shows the seeding fields by policy', async () => {
    await page.getByRole('tab', { name: 'Grabbing' }).click();
    const policy = page.locator('label.fld', { hasText: 'Seeding after download' }).locator('select');
    assert.equal(await page.getByText('Stop at ratio').count(), 0);
    await policy.selectOption('ratio');
    await page.getByText('Stop at ratio').waitFor();
    await page.getByText('1.0 = give back what you took').waitFor();
    await policy.selectOption('none');
    await page.getByText('Note: not seeding hurts your ratio on private trackers').waitFor();
    assert.equal(await page.getByText('Stop at ratio').count(), 0);
    await shot(page, '08-settings-grabbing');
  });

  it('the working copy survives tab switches but not leaving the view', async () => {
    await page.getByRole('tab', { name: 'Agent' }).click();
    // agent_models is not offered: the model is a free text field.
    await page.getByPlaceholder('model name').waitFor();
    await shot(page, '09-settings-agent');
    await page.getByRole('tab', { name: 'App' }).click();
    const login = page.getByRole('checkbox', { name: 'Start at login' });
    await login.waitFor();
    assert.equal(await page.locator('label.check', { hasText: 'Start at login' }).getAttribute('title'), 'Only meaningful in the desktop app');
    await shot(page, '10-settings-app');
    await page.getByRole('tab', { name: 'Grabbing' }).click();
    assert.equal(await page.locator('label.fld', { hasText: 'Seeding after download' }).locator('select').inputValue(), 'none');
    await page.getByText('Unsaved changes').waitFor();
    await page.keyboard.press('Control+1');
    await page.getByRole('alertdialog').getByRole('button', { name: 'Discard changes' }).click();
    await page.keyboard.press('Control+5');
    assert.equal(await page.getByText('Unsaved changes').count(), 0);
  });
});

describe('indexers', () => {
  it('lists the configured indexers and disables their quick-add buttons', async () => {
    await page.getByRole('tab', { name: 'Indexers' }).click();
    const list = page.getByRole('list', { name: 'Configured indexers' });
    await list.waitFor();
    assert.ok((await list.locator('[data-indexer="MagnetDownload"]').getAttribute('class')).includes('off'));
    assert.ok(await page.locator('[data-quick="TorrentsCSV"]').isDisabled());
    assert.ok(await page.locator('[data-quick="MagnetDownload"]').isDisabled());
    assert.ok(!(await page.locator('[data-quick="knaben.org"]').isDisabled()));
    assert.equal(await page.locator('[data-quick="Anidex"]').getAttribute('title'), 'Anime-focused');
    await shot(page, '11-settings-indexers');
  });

  it('toggles an indexer in Prowlarr', async () => {
    const row = page.locator('[data-indexer="Uindex"]');
    await row.getByRole('checkbox').click();
    await page.waitForFunction(() => document.querySelector('[data-indexer="Uindex"]')?.classList.contains('off'));
    const ix = (await prowlarrApi('/api/v1/indexer')).find((i) => i.name === 'Uindex');
    assert.equal(ix.enable, false);
    await row.getByRole('checkbox').click();
    await page.waitForFunction(() => !document.querySelector('[data-indexer="Uindex"]')?.classList.contains('off'));
    assert.equal((await prowlarrApi(`/api/v1/indexer/${ix.id}`)).enable, true);
  });

  it('quick add adds an indexer, and removing it takes it out of Prowlarr', async () => {
    await page.locator('[data-quick="knaben.org"]').click();
    await toast('Added knaben.org').waitFor();
    const row = page.locator('[data-indexer="knaben.org"]');
    await row.waitFor();
    await page.waitForFunction(() => document.querySelector('[data-quick="knaben.org"]')?.disabled === true);
    await row.hover();
    await row.getByRole('button', { name: /^Remove .* from Prowlarr$/ }).click();
    // It asks first; Cancel keeps the indexer.
    const ask = page.getByRole('alertdialog', { name: 'Remove knaben.org from Prowlarr?' });
    await ask.getByRole('button', { name: 'Cancel' }).click();
    await ask.waitFor({ state: 'detached' });
    assert.ok((await prowlarrApi('/api/v1/indexer')).some((i) => i.name === 'knaben.org'));
    await row.getByRole('button', { name: /^Remove .* from Prowlarr$/ }).click();
    await ask.getByRole('button', { name: 'Remove' }).click();
    await toast('Removed knaben.org').waitFor();
    await row.waitFor({ state: 'detached' });
    assert.ok(!(await prowlarrApi('/api/v1/indexer')).some((i) => i.name === 'knaben.org'));
  });

  it('the catalogue filters definitions and a Cloudflare refusal shows the FlareSolverr hint', async () => {
    await page.getByRole('button', { name: /Browse the full catalog/ }).click();
    const filter = page.getByPlaceholder('Filter definitions…');
    await filter.waitFor();
    assert.match(await page.getByRole('button', { name: /Browse the full catalog/ }).textContent(), /\(\d+ available\)/);
    // Configured ones and private or usenet definitions are not offered.
    assert.equal(await page.locator('[data-def="TorrentsCSV"]').count(), 0);
    assert.equal(await page.locator('[data-def="BeyondHD"]').count(), 0);
    await filter.fill('VERIFIED');
    assert.deepEqual(await page.locator('[data-def]').evaluateAll((els) => els.map((e) => e.dataset.def)), ['1337x', 'LimeTorrents']);
    await filter.fill('zzz-nothing');
    await page.getByText('No definitions match "zzz-nothing"').waitFor();
    await filter.fill('1337');
    await page.locator('[data-def="1337x"]').getByRole('button', { name: 'Add' }).click();
    await toast('1337x is Cloudflare-protected — needs FlareSolverr (not set up yet)').waitFor();
    assert.equal(await page.locator('.toast', { hasText: /CloudFlare Protection/ }).count(), 0);
    await shot(page, '12-settings-catalogue');
  });
});

describe('without a backend', () => {
  it('a page without the token says which address to open, and shows no app and no demo', async () => {
    const plain = await browser.context.newPage();
    try {
      const origin = new URL(serve.url).origin;
      await plain.goto(`${origin}/`);
      await plain.locator('.access-gate[data-access="missing"]').waitFor();
      assert.match(await plain.locator('.access-gate').innerText(), /open the address that veltrin serve printed/);
      assert.equal(await plain.getByText(/Demo mode|desktop app/).count(), 0);
      assert.equal(await plain.getByRole('textbox', { name: 'Search' }).count(), 0);
    } finally {
      await plain.close();
    }
  });
});
