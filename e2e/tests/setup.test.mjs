// The first hour on a fresh data folder: the welcome, setting up both connections, a settings
// change that would break what works, and errors that say what to do. `veltrin serve` with the
// fake Prowlarr and a real qbittorrent-nox; the tests run in order on one page.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { BUILD, Qbit, launchBrowser, requireBuild, shot, startServe, startWithFirstLine, stopChild, tempDir } from '../lib.mjs';

const API_KEY = 'e2e-first-hour-key';

let qbit, prowlarr, serve, browser, page, dataDir;

const footerButton = (name) => page.locator('.footer').getByRole('button', { name, exact: true });
const toast = (text) => page.locator('.toast', { hasText: text }).first();
const field = (card, label) => page.locator(`section[aria-label="${card}"] label.fld`, { hasText: label }).locator('input');
const connectionsTab = () => page.getByRole('tab', { name: 'Connections' });
// Dismisses every toast by clicking it, so that a later check sees only new ones.
async function clearToasts() {
  while ((await page.locator('.toast').count()) > 0)
    await page.locator('.toast').first().click({ timeout: 1000 }).catch(() => {}); // it may expire meanwhile
}
const secrets = () => JSON.parse(readFileSync(join(dataDir, 'secrets.json'), 'utf8'));

async function search(text) {
  const box = page.getByRole('textbox', { name: 'Search' });
  await box.fill(text);
  await box.press('Enter');
}

async function onConnections() {
  await page.locator('.view[data-view="settings"]').waitFor();
  assert.equal(await connectionsTab().getAttribute('aria-selected'), 'true');
  await field('Prowlarr', 'API key').waitFor();
}

before(async () => {
  requireBuild();
  qbit = new Qbit();
  await qbit.start();
  const started = await startWithFirstLine(join(BUILD, 'fake_prowlarr'), ['--api-key', API_KEY]);
  prowlarr = { child: started.child, url: started.line };
  dataDir = tempDir('first-run');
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

describe('first run', () => {
  it('opens on a welcome that says what is needed, and its link lands on Connections', async () => {
    const welcome = page.getByRole('region', { name: 'Welcome' });
    await welcome.waitFor();
    const text = await welcome.textContent();
    for (const needed of ['Prowlarr', 'API key', 'qBittorrent', 'Web UI address', 'username and password'])
      assert.ok(text.includes(needed), `${needed} in: ${text}`);
    await shot(page, '20-first-run-welcome');
    await page.getByRole('button', { name: 'Set up connections' }).click();
    await onConnections();
  });

  it('"not configured" is a link to Connections in Search and on the status dot', async () => {
    await page.keyboard.press('Control+1');
    await page.getByRole('button', { name: 'Not now' }).click();
    await search('dune');
    await page.getByRole('heading', { name: 'Search failed' }).waitFor();
    const link = page.locator('.view').getByRole('link', { name: 'open Settings' });
    assert.equal(await page.locator('.view .service-error-title').textContent(), 'Prowlarr is not configured yet — open Settings');
    await link.click();
    await onConnections();

    const dot = page.locator('.status-dot.bad[data-service="Prowlarr"]');
    await dot.waitFor({ timeout: 15000 });
    assert.equal(await dot.getAttribute('title'), 'Prowlarr is not configured yet — open Settings');
    await page.getByRole('tab', { name: 'Agent' }).click();
    await dot.click();
    await onConnections();
  });

  it('"Save & test" saves values that work, and the stale search error is gone', async () => {
    await field('Prowlarr', 'URL').fill(prowlarr.url);
    await field('Prowlarr', 'API key').fill(API_KEY);
    await field('qBittorrent', 'WebUI URL').fill(qbit.url);
    await field('qBittorrent', 'Username').fill(qbit.username);
    await field('qBittorrent', 'Password').fill(qbit.password);
    await footerButton('Save & test connections').click();
    await toast('Settings saved').waitFor({ timeout: 15000 });
    assert.equal(await page.locator('section[aria-label="Prowlarr"] .result-line.ok').textContent(), 'Prowlarr 1.24.3.4754');
    await page.locator('section[aria-label="qBittorrent"] .result-line.ok').waitFor();
    await page.locator('.status-dot.ok[data-service="Prowlarr"]').waitFor();
    await page.locator('.status-dot.ok[data-service="qBittorrent"]').waitFor();
    assert.equal(secrets()['veltrin/prowlarrApiKey'], API_KEY);
    assert.equal(secrets()['veltrin/qbitPassword'], qbit.password);

    await page.keyboard.press('Control+1');
    await page.getByText('Search your indexers. Send to qBittorrent. Done.').waitFor();
    assert.equal(await page.getByRole('heading', { name: 'Search failed' }).count(), 0);
    assert.equal(await page.getByRole('region', { name: 'Welcome' }).count(), 0);
  });
});

describe('settings keep what works', () => {
  it('"Save & test" with a wrong password keeps the working one', async () => {
    await page.keyboard.press('Control+5');
    await field('qBittorrent', 'Password').fill('not-the-password');
    await clearToasts();
    await footerButton('Save & test connections').click();
    const line = page.locator('section[aria-label="qBittorrent"] .result-line.bad');
    await line.waitFor({ timeout: 15000 });
    assert.equal(await line.textContent(), 'qBittorrent did not accept the login');
    await page.getByRole('button', { name: 'Save anyway' }).waitFor();
    assert.equal(await page.getByText('Unsaved changes').count(), 1);
    assert.equal(await toast('Settings saved').count(), 0);
    assert.equal(secrets()['veltrin/qbitPassword'], qbit.password);
    assert.equal(await page.locator('.status-dot.ok[data-service="qBittorrent"]').count(), 1);
    await shot(page, '21-save-and-test-refused');
  });

  it('leaving with unsaved edits asks; keeping stays, discarding drops them', async () => {
    await page.keyboard.press('Control+4');
    const dialog = page.getByRole('alertdialog', { name: 'Leave Settings without saving?' });
    await dialog.waitFor();
    await shot(page, '22-leave-settings');
    await dialog.getByRole('button', { name: 'Keep editing' }).click();
    assert.equal(await page.locator('.view').getAttribute('data-view'), 'settings');
    assert.equal(await field('qBittorrent', 'Password').inputValue(), 'not-the-password');

    await page.getByRole('button', { name: 'Home', exact: true }).click();
    await dialog.getByRole('button', { name: 'Discard changes' }).click();
    await page.getByText('Search your indexers. Send to qBittorrent. Done.').waitFor();
    await page.keyboard.press('Control+5');
    assert.equal(await field('qBittorrent', 'Password').inputValue(), qbit.password);
    assert.equal(await page.getByText('Unsaved changes').count(), 0);
  });

  it('a new category offers to move the torrents of the old one', async () => {
    const hash = '5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a';
    await qbit.api('/api/v2/torrents/add', { urls: `magnet:?xt=urn:btih:${hash}&dn=moved`, category: 'veltrin', paused: 'true' });
    const other = '6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b';
    await qbit.api('/api/v2/torrents/add', { urls: `magnet:?xt=urn:btih:${other}&dn=kept`, paused: 'true' });

    await page.getByRole('tab', { name: 'Grabbing' }).click();
    await page.locator('label.fld', { hasText: 'Category tag' }).locator('input').fill('veltrin-tv');
    const move = page.getByRole('checkbox', { name: 'On save, move Veltrin\'s torrents from “veltrin” to “veltrin-tv”' });
    assert.ok(await move.isChecked());
    await move.uncheck();
    await page.getByText('Torrents already in “veltrin” stay there').waitFor();
    await shot(page, '24-category-move');
    await move.check();
    await footerButton('Save changes').click();
    await toast('Moved 1 torrent from “veltrin” to “veltrin-tv”').waitFor({ timeout: 10000 });
    const byHash = Object.fromEntries((await qbit.torrents()).map((t) => [t.hash, t.category]));
    assert.equal(byHash[hash], 'veltrin-tv');
    assert.equal(byHash[other], '');

    await page.keyboard.press('Control+4');
    await page.getByText('Torrents in the “veltrin-tv” category — the ones Veltrin sent').waitFor();
    await page.locator(`tr[data-hash="${hash}"]`).waitFor({ timeout: 8000 });
    await page.getByRole('radio', { name: 'Everything' }).click();
    await page.getByText('Every torrent in qBittorrent, whoever added it.').waitFor();
  });
});

describe('errors', () => {
  it('a failed search turns the Prowlarr dot red at once and says what to check', async () => {
    await page.keyboard.press('Control+1');
    await page.locator('.status-dot.ok[data-service="Prowlarr"]').waitFor();
    await stopChild(prowlarr.child);
    const started = Date.now();
    await search('dune');
    const dot = page.locator('.status-dot.bad[data-service="Prowlarr"]');
    await dot.waitFor({ timeout: 5000 });
    assert.ok(Date.now() - started < 5000);
    assert.match(await dot.getAttribute('title'), /^network error: /);
    assert.equal(await page.locator('.status-dot.ok[data-service="qBittorrent"]').count(), 1);

    const view = page.locator('.view');
    await view.getByText(`Can't reach Prowlarr at ${prowlarr.url}`).waitFor();
    await view.getByText('Check that Prowlarr is running').waitFor();
    const raw = view.locator('details.service-error-raw');
    assert.equal(await raw.locator('code').isVisible(), false);
    await raw.locator('summary').click();
    assert.match(await raw.locator('code').textContent(), /^network error: .*port \d+/);
    await shot(page, '23-search-unreachable');
    await view.getByRole('link', { name: 'Open Settings → Connections' }).click();
    await onConnections();
  });
});
