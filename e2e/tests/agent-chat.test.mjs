// The Agent screen's chat as people use it, in Chromium against `veltrin serve`, a streaming fake
// model, the fake Prowlarr and a real qbittorrent-nox: the reply shows while it streams, Stop ends
// a run, conversations keep their own context, a search step's card grabs, and Settings → Agent
// tests the endpoint. The tests run in order on one page.
import assert from 'node:assert/strict';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { checkA11y } from '../a11y.mjs';
import { BUILD, Qbit, launchBrowser, requireBuild, shot, startServe, startWithFirstLine, stopChild, tempDir, writeDataDir } from '../lib.mjs';

const API_KEY = 'e2e-key-0123456789';
// The pause between two chunks of a streamed reply: long enough to look at a reply half sent.
const CHUNK_DELAY_MS = 400;
const FIRST = 'Dune Messiah 2026';
const SECOND = 'Blade Runner 2049';

let qbit, prowlarr, model, serve, browser, page, dataDir, origin, token;

const box = () => page.getByRole('textbox', { name: 'Message' });
const sendButton = () => page.getByRole('button', { name: 'Send', exact: true });
const stopButton = () => page.getByRole('button', { name: 'Stop', exact: true });
const conversation = () => page.locator('.agent-conversation');
const convList = () => page.getByRole('navigation', { name: 'Conversations' });
const convButton = (title) => convList().locator('.conv-open', { hasText: title });

// The shown conversation as the user reads it: one line per entry.
async function transcript() {
  return conversation()
    .locator(':scope > .msg')
    .evaluateAll((els) =>
      els.map((e) => {
        const part = e.querySelector('.bubble, .msg-text, .step-summary');
        return `${e.dataset.role}: ${(part ?? e).innerText.replace(/\s+/g, ' ').trim()}`;
      }),
    );
}

async function invoke(cmd, args = {}) {
  const res = await fetch(`${origin}/api/invoke/${cmd}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const body = await res.json();
  assert.equal(res.status, 200, JSON.stringify(body));
  return body;
}

// The user messages of each chat request the fake model received, oldest request first.
async function modelSaw() {
  const res = await fetch(new URL('/fake/requests', model.url));
  const requests = await res.json();
  return requests.map((r) => (r.messages ?? []).filter((m) => m.role === 'user').map((m) => m.content));
}

async function until(what, check, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting until ${what}`);
    await new Promise((r) => setTimeout(r, 150));
  }
}

// The run's events as the page received them since the last call.
async function takeSteps() {
  return page.evaluate(() => window.__steps.splice(0));
}

const idle = () => page.waitForFunction(() => document.querySelector('.composer textarea')?.placeholder.startsWith('Ask for anything'));

before(async () => {
  requireBuild();
  qbit = new Qbit();
  await qbit.start();
  const p = await startWithFirstLine(join(BUILD, 'fake_prowlarr'), ['--api-key', API_KEY]);
  prowlarr = { child: p.child, url: p.line };
  const m = await startWithFirstLine(join(BUILD, 'fake_model'), ['--chunk-delay-ms', String(CHUNK_DELAY_MS), '--models', 'fake-model,fake-large']);
  model = { child: m.child, url: m.line };
  dataDir = tempDir('agent-chat');
  writeDataDir(dataDir, { prowlarrUrl: prowlarr.url, prowlarrApiKey: API_KEY, qbit });
  const configFile = join(dataDir, 'config.json');
  const config = JSON.parse(readFileSync(configFile, 'utf8'));
  writeFileSync(configFile, JSON.stringify({ ...config, agentEnabled: true, agentBaseUrl: model.url, agentModel: 'fake-model' }, null, 2));
  serve = await startServe(dataDir, { VELTRIN_TEST_HOOKS: '1' });
  const url = new URL(serve.url);
  origin = url.origin;
  token = /token=([0-9a-f]+)/.exec(url.hash)[1];
  browser = await launchBrowser();
  page = await browser.context.newPage();
  page.on('pageerror', (e) => console.error('[page error]', e.message));
  await openAgent(() => page.goto(serve.url));
});

// Loads the page (`load`), records its agent events and opens the Agent screen.
async function openAgent(load) {
  await load();
  await page.getByText('Search your indexers. Send to qBittorrent. Done.').waitFor();
  await page.evaluate(() => {
    window.__steps = [];
    window.__probes = 0;
    window.veltrinEvents.on('agent-step', (p) => window.__steps.push(p));
    window.veltrinEvents.on('e2e-probe', () => window.__probes++);
  });
  // The event stream is connected before anything is sent.
  await until('the page hears events', async () => {
    await invoke('test_emit', { name: 'e2e-probe', payload: {} });
    return (await page.evaluate(() => window.__probes)) > 0;
  });
  await page.keyboard.press('Control+2');
  await page.getByRole('heading', { name: 'Agent' }).waitFor();
}

after(async () => {
  await browser?.close();
  await stopChild(serve?.child);
  await stopChild(model?.child);
  await stopChild(prowlarr?.child);
  await qbit?.stop();
  qbit?.cleanup();
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

describe('agent chat', () => {
  it('the reply shows while the model is still sending it, then as the whole text', async () => {
    assert.ok(await box().evaluate((el) => el === document.activeElement), 'the message box has the focus');
    await box().fill(FIRST);
    await box().press('Enter');
    const streaming = conversation().locator('[data-role="streaming"]');
    await streaming.waitFor({ timeout: 20000 });
    const early = (await streaming.innerText()).trim();
    // Part of the reply is on screen and the run has not sent its final text yet.
    const kinds = (await page.evaluate(() => window.__steps.map((s) => s.kind)));
    assert.ok(kinds.includes('delta'), kinds.join(','));
    assert.ok(!kinds.includes('text'), `the reply was complete already: ${kinds.join(',')}`);
    await stopButton().waitFor();
    await shot(page, 'agent-chat-01-streaming');
    const reply = conversation().locator('.msg[data-role="assistant"]').last();
    await reply.waitFor();
    await idle();
    const final = (await reply.locator('.msg-text').innerText()).trim();
    assert.match(final, /^I found \d+ matching releases\.$/);
    assert.ok(early.length > 0 && early.length < final.length && final.startsWith(early.slice(0, 5)), `${early} / ${final}`);
    const steps = await takeSteps();
    assert.equal(steps.filter((s) => s.kind === 'text').length, 1);
    assert.equal(steps.at(-1).kind, 'done');
    assert.ok(steps.every((s) => typeof s.conversationId === 'number'));
    // The conversation took its title from the message.
    await convButton(FIRST).waitFor();
  });

  it("a search step's card grabs through the grab road into qBittorrent", async () => {
    const card = conversation().locator('.msg.tool .rel-card').first();
    await card.waitFor();
    const title = (await card.locator('.rel-title').innerText()).trim();
    await checkA11y(page, 'Agent chat with release cards');
    await card.getByRole('button', { name: `Grab ${title}` }).click();
    await card.getByRole('button', { name: `Grab ${title}` }).filter({ hasText: 'Sent' }).waitFor();
    // The grab's toast sits above the message box, not on it.
    const sent = page.locator('.toast', { hasText: title }).first();
    await sent.waitFor();
    const [t, c] = [await sent.boundingBox(), await page.locator('.composer').boundingBox()];
    assert.ok(t.y + t.height <= c.y, `toast ${JSON.stringify(t)} over the message box ${JSON.stringify(c)}`);
    await until('qBittorrent has the release', async () => (await qbit.torrents()).length === 1);
    const [torrent] = await qbit.torrents();
    assert.equal(torrent.category, 'veltrin');
    // Again: qBittorrent has it now, so the grab asks first; Cancel sends nothing.
    await openAgent(() => page.reload());
    const again = conversation().locator('.msg.tool .rel-card', { hasText: title }).first();
    await again.getByRole('button', { name: `Grab ${title}` }).click();
    const ask = page.getByRole('alertdialog', { name: 'Already in qBittorrent' });
    await ask.waitFor();
    await ask.getByRole('button', { name: 'Cancel' }).click();
    await ask.waitFor({ state: 'detached' });
    assert.equal((await qbit.torrents()).length, 1);
  });

  it('a second conversation keeps its own context', async () => {
    await convList().getByRole('button', { name: 'New', exact: true }).click();
    await page.getByRole('heading', { name: 'What are we hunting?' }).waitFor();
    await box().fill(SECOND);
    await box().press('Enter');
    await conversation().locator('.msg[data-role="assistant"]').waitFor({ timeout: 20000 });
    await idle();
    assert.deepEqual(
      (await transcript()).map((l) => l.replace(/→ \d+ results/, '→ n results').replace(/\d+ matching/, 'n matching')),
      ['user: ' + SECOND, `tool: Searched «${SECOND}» → n results`, 'assistant: I found n matching releases.'],
    );
    // What the model was given: this conversation's messages only.
    assert.deepEqual((await modelSaw()).at(-1), [SECOND]);
    const convs = await invoke('agent_conversations');
    assert.deepEqual(convs.map((c) => c.title), [SECOND, FIRST]);
    const [second, first] = convs;
    const secondRows = await invoke('agent_history', { conversationId: second.id });
    assert.deepEqual(secondRows.filter((r) => r.role === 'user').map((r) => r.content), [SECOND]);
    assert.ok(secondRows.every((r) => r.conversationId === second.id));
    const firstRows = await invoke('agent_history', { conversationId: first.id });
    assert.deepEqual(firstRows.filter((r) => r.role === 'user').map((r) => r.content), [FIRST]);
    // Back to the first: its own history, and the search filters the list.
    await convButton(FIRST).click();
    await conversation().locator('.msg.user', { hasText: FIRST }).waitFor();
    assert.ok(!(await transcript()).some((l) => l.includes(SECOND)));
    await convList().getByRole('searchbox', { name: 'Search conversations' }).fill('blade');
    await until('the list is filtered', async () => (await convList().locator('.conv').count()) === 1);
    assert.equal((await convList().locator('.conv-title').innerText()).trim(), SECOND);
    await convList().getByRole('searchbox', { name: 'Search conversations' }).fill('');
    await until('the list is whole again', async () => (await convList().locator('.conv').count()) === 2);
  });

  it('Stop ends a run: the reply keeps what was said, with a note, and Send is back', async () => {
    await page.evaluate(() => (window.__steps = []));
    const before = (await modelSaw()).length;
    await box().fill('Arrival 2016');
    await box().press('Enter');
    await conversation().locator('[data-role="streaming"]').waitFor({ timeout: 20000 });
    // Esc in the message box stops the run.
    await box().press('Escape');
    const stopped = conversation().locator('.msg[data-role="assistant"]').last().locator('.stop-note');
    await stopped.waitFor();
    assert.equal((await stopped.innerText()).trim(), 'Stopped.');
    await sendButton().waitFor();
    await idle();
    const steps = await takeSteps();
    assert.equal(steps.at(-1).kind, 'stopped');
    assert.ok(!steps.some((s) => s.kind === 'text' || s.kind === 'done'));
    assert.deepEqual(await invoke('agent_running'), []);
    // The run was in the first conversation, and its context held that conversation only.
    const seen = (await modelSaw()).slice(before);
    assert.ok(seen.length > 0);
    for (const users of seen) assert.deepEqual(users, [FIRST, 'Arrival 2016']);
    await shot(page, 'agent-chat-02-stopped');
    // The stored reply reads the same after a reload.
    await openAgent(() => page.reload());
    await conversation().locator('.msg[data-role="assistant"]').last().locator('.stop-note', { hasText: 'Stopped.' }).waitFor();
  });

  it('deleting a conversation asks first, in a dialog that keeps the focus', async () => {
    await convList().getByRole('button', { name: `Delete “${SECOND}”` }).click();
    const ask = page.getByRole('alertdialog', { name: 'Delete this conversation?' });
    await ask.waitFor();
    await checkA11y(page, 'Agent delete conversation');
    assert.ok(await ask.getByRole('button', { name: 'Cancel' }).evaluate((el) => el === document.activeElement));
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.ok(await ask.evaluate((el) => el.contains(document.activeElement)), 'Tab stays in the dialog');
    await ask.getByRole('button', { name: 'Delete' }).click();
    await ask.waitFor({ state: 'detached' });
    await until('it is gone', async () => (await invoke('agent_conversations')).length === 1);
  });

  it('"Test agent" lists the fake model\'s models and what it supports', async () => {
    await page.keyboard.press('Control+5');
    await page.getByRole('tab', { name: 'Agent' }).click();
    await page.getByRole('button', { name: 'Test agent' }).click();
    const result = page.locator('.agent-test-result');
    await result.waitFor();
    assert.match(await result.innerText(), /fake-model, fake-large/);
    assert.match(await result.locator('.agent-support').innerText(), /chat completions yes · tools yes/);
    const picker = page.locator('label.fld', { hasText: 'Model' }).locator('select');
    assert.deepEqual(await picker.locator('option').allInnerTexts(), ['fake-model', 'fake-large']);
    assert.equal(await picker.inputValue(), 'fake-model');
    await checkA11y(page, 'Settings — Agent tested');
  });
});
