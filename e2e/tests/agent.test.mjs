// The Agent screen in Chromium against `veltrin serve`, the fake model (it searches for the
// user's message, then says how many releases came back), the fake Prowlarr and a real
// qbittorrent-nox. The tests run in order on one page.
import assert from 'node:assert/strict';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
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
// Every model answer waits this long, so that the steps between two answers can be seen.
const MODEL_DELAY_MS = 1500;
const QUERY = 'Dune Messiah 2026';

let qbit, prowlarr, model, serve, browser, page, dataDir, origin, token;
// The conversation as it read when the run ended.
let shown;

const toast = (text) => page.locator('.toast', { hasText: text }).first();
const box = () => page.getByRole('textbox', { name: 'Message' });
const sendButton = () => page.getByRole('button', { name: 'Send', exact: true });
const conversation = () => page.locator('.agent-conversation');

// The conversation as the user reads it: one line per entry, by kind (the text, without the
// message's time and buttons).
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

// Opens the page on the Agent view, with the event stream connected and recorded.
async function openAgent() {
  await page.getByText('Search your indexers. Send to qBittorrent. Done.').waitFor();
  await page.evaluate(() => {
    window.__steps = [];
    window.__probes = 0;
    window.veltrinEvents.on('agent-step', (p) => window.__steps.push(p));
    window.veltrinEvents.on('e2e-probe', () => window.__probes++);
  });
  const deadline = Date.now() + 15000;
  while ((await page.evaluate(() => window.__probes)) === 0) {
    if (Date.now() > deadline) throw new Error('the page received no event within 15 s');
    await invoke('test_emit', { name: 'e2e-probe', payload: {} });
    await page.waitForTimeout(200);
  }
  await page.keyboard.press('Control+2');
  await page.getByRole('heading', { name: 'Agent' }).waitFor();
}

before(async () => {
  requireBuild();
  qbit = new Qbit();
  await qbit.start();
  const p = await startWithFirstLine(join(BUILD, 'fake_prowlarr'), ['--api-key', API_KEY]);
  prowlarr = { child: p.child, url: p.line };
  const m = await startWithFirstLine(join(BUILD, 'fake_model'), ['--delay-ms', String(MODEL_DELAY_MS), '--models', 'fake-model']);
  model = { child: m.child, url: m.line };
  dataDir = tempDir('agent');
  writeDataDir(dataDir, { prowlarrUrl: prowlarr.url, prowlarrApiKey: API_KEY, qbit });
  const configFile = join(dataDir, 'config.json');
  const config = JSON.parse(readFileSync(configFile, 'utf8'));
  writeFileSync(
    configFile,
    JSON.stringify({ ...config, agentEnabled: true, agentBaseUrl: model.url, agentModel: 'fake-model' }, null, 2),
  );
  serve = await startServe(dataDir, { VELTRIN_TEST_HOOKS: '1' });
  const url = new URL(serve.url);
  origin = url.origin;
  token = /token=([0-9a-f]+)/.exec(url.hash)[1];
  browser = await launchBrowser();
  page = await browser.context.newPage();
  page.on('pageerror', (e) => console.error('[page error]', e.message));
  await page.goto(serve.url);
});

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
  it('Ctrl+2 opens the Agent view, empty: a suggestion fills the box without sending it', async () => {
    assert.equal(await page.getByRole('button', { name: 'Agent (Ctrl+2)', exact: true }).count(), 1);
    await openAgent();
    await page.getByRole('heading', { name: 'What are we hunting?' }).waitFor();
    assert.equal(await page.locator('.agent-model').innerText(), 'fake-model');
    assert.equal(await page.getByRole('button', { name: 'Clear conversation' }).count(), 0);
    await shot(page, 'agent-01-empty');
    await page.getByRole('button', { name: 'Why are my downloads stuck?' }).click();
    assert.equal(await box().inputValue(), 'Why are my downloads stuck?');
    assert.ok(await box().evaluate((el) => el === document.activeElement));
    assert.deepEqual(await invoke('agent_history'), []);
    await box().fill('   ');
    await box().press('Enter');
    assert.ok(await sendButton().isDisabled());
    assert.deepEqual(await invoke('agent_history'), []);
  });

  it('a message shows its live steps and then the reply', async () => {
    await box().fill(QUERY);
    await box().press('Enter');
    assert.equal(await box().inputValue(), '');
    // The message is shown at once, and the box says the agent is working.
    await page.locator('.msg.user', { hasText: QUERY }).waitFor();
    assert.equal(await box().getAttribute('placeholder'), 'The agent is working…');
    // Stop takes the place of Send while the run goes on.
    await page.getByRole('button', { name: 'Stop', exact: true }).waitFor();
    assert.equal(await sendButton().count(), 0);
    // Between the search's answer and the model's next answer, the finished step is live.
    const live = page.locator('[data-role="live"]');
    const step = live.locator('.live-step', { hasText: `Searched «${QUERY}» →` });
    await step.waitFor();
    await shot(page, 'agent-02-live-step');
    const summary = await step.locator('.step-summary').innerText();
    const found = Number(/→ (\d+) results/.exec(summary)?.[1]);
    assert.ok(found > 0, summary);
    assert.equal(await step.locator('svg.ok').count(), 1, 'the step is marked done');
    // Then the reply, and the live block is gone.
    const reply = page.locator('.msg[data-role="assistant"]', { hasText: `I found ${found} matching releases.` });
    await reply.waitFor();
    await live.waitFor({ state: 'detached' });
    await page.waitForFunction(() => window.__steps.some((s) => s.kind === 'done'));
    await page.waitForFunction(() => document.querySelector('.composer textarea')?.placeholder.startsWith('Ask for anything'));

    // The reply's streamed pieces come between its last "thinking" and its text.
    const steps = (await page.evaluate(() => window.__steps)).filter((s) => s.kind !== 'delta');
    assert.deepEqual(
      steps.map((s) => s.kind),
      ['thinking', 'tool_call', 'tool_result', 'thinking', 'text', 'done'],
    );
    assert.match(steps[0].runId, /^chat-\d+$/);
    assert.ok(steps.every((s) => s.runId === steps[0].runId));
    assert.deepEqual(steps[1].payload, { tool: 'search_releases', args: { query: QUERY } });

    shown = await transcript();
    assert.deepEqual(shown, [`user: ${QUERY}`, `tool: ${summary}`, `assistant: I found ${found} matching releases.`]);
    // The step opens onto the tool's answer.
    await conversation().locator('.msg.tool summary', { hasText: 'details' }).click();
    const json = await conversation().locator('.msg.tool pre').innerText();
    assert.equal(JSON.parse(json).query, QUERY);
    assert.equal(JSON.parse(json).results.length, found);
    await shot(page, 'agent-03-reply');
  });

  it('reload shows the same history', async () => {
    await page.reload();
    await openAgent();
    await page.locator('.msg[data-role="assistant"]').waitFor();
    assert.deepEqual(await transcript(), shown);
    const history = await invoke('agent_history');
    assert.deepEqual(
      history.map((r) => [r.role, r.toolName]),
      [
        ['user', null],
        ['tool', 'search_releases'],
        ['assistant', null],
      ],
    );
  });

  it('a model that is down: its error is shown, stored, and the next message can be sent', async () => {
    await stopChild(model.child);
    await box().fill('anything new?');
    await box().press('Enter');
    // Worded like the other services' errors: what failed and what to check, the core's text
    // under Details.
    const failure = page.locator('.msg.assistant.failed', { hasText: `Can't reach the model server at ${model.url}` });
    await failure.waitFor();
    await failure.locator('summary', { hasText: 'Details' }).click();
    assert.match(await failure.locator('.service-error-raw code').innerText(), /^agent model unreachable:/);
    await failure.getByRole('link', { name: 'Open Settings → Agent' }).waitFor();
    await page.waitForFunction(() => document.querySelector('.composer textarea')?.placeholder.startsWith('Ask for anything'));
    const stored = (await invoke('agent_history')).at(-1);
    assert.equal(stored.role, 'assistant');
    assert.ok(stored.content.startsWith('⚠ agent model unreachable:'), stored.content);
    await box().fill('again');
    assert.ok(await sendButton().isEnabled());
    await shot(page, 'agent-04-model-down');
  });

  it('Clear conversation empties it, and it stays empty after a reload', async () => {
    await page.getByRole('button', { name: 'Clear conversation' }).click();
    // It asks first; Cancel keeps everything.
    const ask = page.getByRole('alertdialog', { name: 'Clear this conversation?' });
    await ask.getByRole('button', { name: 'Cancel' }).click();
    await ask.waitFor({ state: 'detached' });
    assert.notDeepEqual(await invoke('agent_history'), []);
    await page.getByRole('button', { name: 'Clear conversation' }).click();
    await ask.getByRole('button', { name: 'Clear', exact: true }).click();
    await page.getByRole('heading', { name: 'What are we hunting?' }).waitFor();
    assert.deepEqual(await invoke('agent_history'), []);
    await page.reload();
    await openAgent();
    await page.getByRole('heading', { name: 'What are we hunting?' }).waitFor();
  });

  it('with the agent off in Settings, the view says so and sends nothing; the API key stays a secret', async () => {
    await page.keyboard.press('Control+5');
    await page.getByRole('tab', { name: 'Agent' }).click();
    const key = page.locator('label.fld', { hasText: 'API key' }).locator('input');
    assert.equal(await key.getAttribute('type'), 'password');
    await key.fill('sk-e2e-agent-secret');
    await page.getByRole('checkbox', { name: 'Agent enabled (chat, scheduled briefs, medic)' }).uncheck();
    await page.getByRole('button', { name: 'Save changes' }).click();
    await toast('Settings saved').waitFor();
    assert.ok(!readFileSync(join(dataDir, 'config.json'), 'utf8').includes('sk-e2e-agent-secret'));
    assert.equal(JSON.parse(readFileSync(join(dataDir, 'secrets.json'), 'utf8'))['veltrin/agentApiKey'], 'sk-e2e-agent-secret');

    await page.keyboard.press('Control+2');
    await page.getByText('The agent is off. Turn it on in Settings → Agent to chat.').waitFor();
    await box().fill('find something');
    assert.ok(await sendButton().isDisabled());
    await box().press('Enter');
    assert.equal(await box().inputValue(), 'find something');
    assert.deepEqual(await invoke('agent_history'), []);
    await shot(page, 'agent-05-off');
    await page.getByRole('button', { name: 'Open Settings' }).click();
    await page.getByRole('button', { name: 'Save changes' }).waitFor();
  });
});
