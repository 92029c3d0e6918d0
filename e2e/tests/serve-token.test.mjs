// A bookmarkable `veltrin serve`: the token outlives reloads and restarts; after
// `--new-token` old tabs and bookmarks say which address to open instead of failing quietly.
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { freePort, launchBrowser, requireBuild, shot, startServe, stopChild, tempDir } from '../lib.mjs';

let browser, dataDir, port, serve;

// Prowlarr and qBittorrent on closed ports: the status test answers (red dots) only when the
// page's calls carry a token the server takes.
function writeConfig(dir) {
  writeFileSync(
    join(dir, 'config.json'),
    JSON.stringify({ prowlarrUrl: 'http://127.0.0.1:9', qbitUrl: 'http://127.0.0.1:9', agentEnabled: false }),
  );
}

async function restart(args = []) {
  await stopChild(serve?.child);
  serve = await startServe(dataDir, { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent' }, ['--port', String(port), ...args]);
  return serve.url;
}

async function answers(page) {
  await page.locator('.status-dot.bad[data-service="Prowlarr"]').waitFor({ timeout: 15000 });
  assert.equal(await page.locator('.access-gate').count(), 0);
}

async function asksForTheNewAddress(page) {
  await page.locator('.access-gate[data-access]').waitFor({ timeout: 15000 });
  assert.match(await page.locator('.access-gate').innerText(), /open the address that veltrin serve printed/);
}

before(async () => {
  requireBuild();
  dataDir = tempDir('token');
  writeConfig(dataDir);
  port = await freePort();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stopChild(serve?.child);
  rmSync(dataDir, { recursive: true, force: true });
});

describe('the serve address', () => {
  it('a tab keeps working across reloads and restarts, and the bookmark stays the same', async () => {
    const bookmark = await restart();
    const page = await browser.context.newPage();
    await page.goto(bookmark);
    await answers(page);
    assert.ok(!page.url().includes('token'), page.url());

    await page.reload();
    await answers(page);

    assert.equal(await restart(), bookmark);
    await page.reload();
    await answers(page);
    const fresh = await browser.context.newPage();
    await fresh.goto(bookmark);
    await answers(fresh);
    await fresh.close();
    await page.close();
  });

  it('after --new-token, an old tab and the old bookmark ask for the new address', async () => {
    const old = serve.url;
    const tab = await browser.context.newPage();
    await tab.goto(old);
    await answers(tab);

    const renewed = await restart(['--new-token']);
    assert.notEqual(renewed, old);
    await tab.locator('.status-dot').first().waitFor();
    await tab.reload();
    await asksForTheNewAddress(tab);
    assert.equal(await tab.locator('.access-gate[data-access="rejected"]').count(), 1);
    await shot(tab, 'serve-token-rejected');
    // The rejected token is gone from the tab: a reload no longer tries it.
    await tab.reload();
    await asksForTheNewAddress(tab);

    await tab.goto(old);
    await asksForTheNewAddress(tab);
    await tab.goto(renewed);
    await answers(tab);
    await tab.close();
  });
});
