// The Downloads table against a real qbittorrent-nox: bulk actions, the removal question with and
// without the files, the details drawer, sorting and filters.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { freePort, launchBrowser, Qbit, requireBuild, shot, startServe, stopChild, tempDir, writeDataDir } from '../lib.mjs';

let qbit, serve, browser, page;

const row = (hash) => page.locator(`tr[data-hash="${hash}"]`);
const toast = (text) => page.locator('.toast', { hasText: text });

// Waits until qBittorrent's own list satisfies `ok`.
async function until(ok, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await qbit.torrents();
    if (ok(last)) return last;
    await new Promise((r) => setTimeout(r, 150));
  }
  throw new Error(`${what}: ${JSON.stringify(last?.map((t) => [t.name, t.state]))}`);
}

const stopped = (t) => /^(paused|stopped)/.test(t.state);

async function addComplete(name, bytes) {
  const hash = await qbit.addCompleteTorrent(name, 'x'.repeat(bytes), 'veltrin');
  await until((ts) => ts.some((t) => t.hash === hash && t.progress === 1 && !t.state.startsWith('checking')), `${name} complete`);
  return hash;
}

before(async () => {
  requireBuild();
  qbit = new Qbit();
  await qbit.start();
  const dataDir = tempDir('downloads');
  // No Prowlarr is needed here: a closed loopback port stands for it.
  writeDataDir(dataDir, { prowlarrUrl: `http://127.0.0.1:${await freePort()}`, prowlarrApiKey: 'k', qbit });
  serve = await startServe(dataDir);
  browser = await launchBrowser();
  page = await browser.context.newPage();
  await page.goto(serve.url);
  await page.getByText('Search your indexers. Send to qBittorrent. Done.').waitFor();
  await page.keyboard.press('Control+4');
  await page.getByRole('heading', { name: 'Downloads' }).waitFor();
});

after(async () => {
  await browser?.close();
  await stopChild(serve?.child);
  await qbit?.stop();
  qbit?.cleanup();
});

describe('downloads table', () => {
  it('stops, starts and removes three torrents at once, keeping their files', async () => {
    const hashes = [];
    for (const [i, size] of [30000, 10000, 20000].entries()) hashes.push(await addComplete(`bulk-${i + 1}.bin`, size));
    for (const h of hashes) await row(h).waitFor({ timeout: 8000 });
    await page.getByRole('textbox', { name: 'Filter by name' }).fill('bulk');
    await page.getByRole('checkbox', { name: 'Select all shown' }).check();
    const bar = page.getByRole('toolbar', { name: 'Selected torrents' });
    await bar.getByText('3 selected').waitFor();

    await bar.getByRole('button', { name: 'Stop' }).click();
    await until((ts) => hashes.every((h) => stopped(ts.find((t) => t.hash === h))), 'all three stopped');
    for (const h of hashes)
      await page.waitForFunction((x) => document.querySelector(`tr[data-hash="${x}"] [data-label]`)?.textContent === 'Stopped · complete', h, {
        timeout: 8000,
      });
    await shot(page, '20-downloads-bulk-stopped');

    await bar.getByRole('button', { name: 'Start' }).click();
    await until((ts) => hashes.every((h) => !stopped(ts.find((t) => t.hash === h))), 'all three started');
    // The selection outlives the filter that helped make it.
    await page.getByRole('textbox', { name: 'Filter by name' }).fill('');
    await bar.getByText('3 selected').waitFor();

    await bar.getByRole('button', { name: 'Remove…' }).click();
    const dialog = page.getByRole('alertdialog');
    await dialog.getByText('Remove 3 torrents?').waitFor();
    await dialog.getByRole('button', { name: 'Remove (keeps files)' }).click();
    await toast('Removed 3 torrents').waitFor();
    await until((ts) => !ts.some((t) => hashes.includes(t.hash)), 'all three removed');
    for (const h of hashes) await row(h).waitFor({ state: 'detached', timeout: 8000 });
    for (const i of [1, 2, 3]) assert.ok(existsSync(join(qbit.saveDir, `bulk-${i}.bin`)), `bulk-${i}.bin stays on disk`);
  });

  it('removes a torrent with its files, all from the keyboard', async () => {
    const hash = await addComplete('wipe.bin', 5000);
    const file = join(qbit.saveDir, 'wipe.bin');
    await row(hash).waitFor({ timeout: 8000 });
    await row(hash).focus();
    await page.keyboard.press('Delete');
    const dialog = page.getByRole('alertdialog');
    await dialog.getByText('Remove wipe.bin?').waitFor();
    // The safe choice has the focus; the one that deletes is a deliberate step away.
    const active = () => page.evaluate(() => document.activeElement?.textContent);
    assert.equal(await active(), 'Cancel');
    await shot(page, '22-downloads-remove-question');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await active(), 'Remove (keeps files)', 'the focus stays in the question');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await active(), 'Remove with files');
    await page.keyboard.press('Enter');
    await toast('Removed wipe.bin').waitFor();
    await until((ts) => !ts.some((t) => t.hash === hash), 'wipe.bin removed');
    const deadline = Date.now() + 10000;
    while (existsSync(file) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    assert.equal(existsSync(file), false, 'the file is deleted');
  });

  it('Escape answers the removal question with nothing removed', async () => {
    const hash = await addComplete('kept.bin', 4000);
    await row(hash).getByRole('button', { name: 'Remove…' }).click();
    await page.getByRole('alertdialog').waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('alertdialog').waitFor({ state: 'detached' });
    await new Promise((r) => setTimeout(r, 2500));
    assert.ok((await qbit.torrents()).some((t) => t.hash === hash));
  });

  it('the details drawer shows the save path, peers, files and trackers', async () => {
    const hash = await addComplete('detail.bin', 6000);
    await qbit.api('/api/v2/torrents/addTrackers', { hash, urls: 'http://127.0.0.1:9/announce' });
    await row(hash).focus();
    await page.keyboard.press('Enter');
    const drawer = page.getByRole('dialog', { name: 'Torrent details' });
    await drawer.locator('[data-file="detail.bin"]').waitFor({ timeout: 8000 });
    await drawer.locator('[data-tracker="http://127.0.0.1:9/announce"]').waitFor({ timeout: 8000 });
    assert.equal((await drawer.locator('[data-field="save-path"]').textContent()).replace(/\/$/, ''), qbit.saveDir);
    assert.match(await drawer.locator('[data-field="peers"]').textContent(), /^\d+ connected \(\d+ in the swarm\)$/);
    assert.match(await drawer.locator('[data-file="detail.bin"]').textContent(), /6\.0 KB.*100%/);
    await shot(page, '21-downloads-details');
    await page.keyboard.press('Escape');
    await drawer.waitFor({ state: 'detached' });
  });

  it('sorts each way, filters by state and name, and clears the filters', async () => {
    const small = await addComplete('sort-small.bin', 2000);
    const big = await addComplete('sort-big.bin', 90000);
    await qbit.api('/api/v2/torrents/pause', { hashes: small });
    await until((ts) => stopped(ts.find((t) => t.hash === small)), 'sort-small stopped');
    await page.waitForFunction((h) => document.querySelector(`tr[data-hash="${h}"] [data-label]`)?.textContent === 'Stopped · complete', small);
    await row(big).waitFor();
    const order = async () => page.locator('tr[data-hash]').evaluateAll((rows) => rows.map((r) => r.dataset.hash));
    const sizeHeader = page.getByRole('columnheader', { name: 'Size' });
    await sizeHeader.getByRole('button').click();
    assert.equal(await sizeHeader.getAttribute('aria-sort'), 'descending');
    let hashes = await order();
    assert.ok(hashes.indexOf(big) < hashes.indexOf(small));
    await sizeHeader.getByRole('button').click();
    assert.equal(await sizeHeader.getAttribute('aria-sort'), 'ascending');
    hashes = await order();
    assert.ok(hashes.indexOf(small) < hashes.indexOf(big));

    await page.getByRole('radio', { name: /^Stopped/ }).click();
    await row(big).waitFor({ state: 'detached' });
    assert.deepEqual(await order(), [small]);
    await page.getByRole('textbox', { name: 'Filter by name' }).fill('no such name');
    await page.getByText('No torrents match').waitFor();
    await page.getByRole('button', { name: 'Clear filters' }).click();
    await row(big).waitFor();
    assert.equal(await page.getByRole('textbox', { name: 'Filter by name' }).inputValue(), '');
  });
});
