// The core's events reach the page whatever their name: `veltrin serve` with its test commands
// emits events the app has never heard of, and the page's listeners get them through the bridge.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { rmSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, requireBuild, startServe, stopChild, tempDir } from '../lib.mjs';

let serve, browser, page, dataDir, origin, token;

async function emit(name, payload) {
  const res = await fetch(`${origin}/api/invoke/test_emit`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(payload === undefined ? { name } : { name, payload }),
  });
  assert.equal(res.status, 200, await res.text());
}

// What the page's listener of `name` has received so far.
const received = (name) => page.evaluate((n) => window.__received[n] ?? [], name);

async function listen(...names) {
  await page.evaluate((list) => {
    window.__received ??= {};
    for (const n of list) window.veltrinEvents.on(n, (p) => (window.__received[n] ??= []).push(p));
  }, names);
}

before(async () => {
  requireBuild();
  dataDir = tempDir('events');
  serve = await startServe(dataDir, { VELTRIN_TEST_HOOKS: '1' });
  const url = new URL(serve.url);
  origin = url.origin;
  token = /token=([0-9a-f]+)/.exec(url.hash)[1];
  browser = await launchBrowser();
  page = await browser.context.newPage();
  page.on('pageerror', (e) => console.error('[page error]', e.message));
  await page.goto(serve.url);
  await page.locator('.view[data-view="search"]').waitFor();
  // The event stream opens with the app; events sent before it is connected are not kept.
  await listen('e2e-probe');
  const deadline = Date.now() + 15000;
  while ((await received('e2e-probe')).length === 0) {
    if (Date.now() > deadline) throw new Error('the page received no event within 15 s');
    await emit('e2e-probe', {});
    await page.waitForTimeout(200);
  }
});

after(async () => {
  await browser?.close();
  await stopChild(serve?.child);
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

describe('events of any name', () => {
  it('a brand-new event name arrives once, with its payload, at the listeners of that name only', async () => {
    const name = `library.rescan-${randomBytes(4).toString('hex')} größe ✓`;
    const payload = { n: 1, text: 'line one\nline two "quoted" </script>', list: [1, null, true], nested: { a: [] } };
    await listen(name, 'some-other-name');
    await emit(name, payload);
    await page.waitForFunction((n) => (window.__received[n] ?? []).length > 0, name);
    await emit(name); // without a payload
    await page.waitForFunction((n) => window.__received[n].length > 1, name);
    assert.deepEqual(await received(name), [payload, null]);
    assert.deepEqual(await received('some-other-name'), []);
  });

  it('the agent-step events still arrive under their own name', async () => {
    const step = { runId: 42, kind: 'tool', payload: { q: 'a\nb' } };
    await listen('agent-step');
    await emit('agent-step', step);
    await page.waitForFunction(() => (window.__received['agent-step'] ?? []).length > 0);
    assert.deepEqual(await received('agent-step'), [step]);
  });
});
