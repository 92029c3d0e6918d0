// The Agent screen's briefs and proposals inbox in Chromium against `veltrin serve`, with the fake
// model (it compiles a brief into a plan searching the brief's text, and runs a brief as one
// search and a proposal of the first result not had yet), the fake Prowlarr and a real
// qbittorrent-nox. The tests run in order on one page.
import assert from 'node:assert/strict';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { BUILD, Qbit, launchBrowser, requireBuild, shot, startServe, startWithFirstLine, stopChild, tempDir, writeDataDir } from '../lib.mjs';

const API_KEY = 'e2e-key-0123456789';
const PROMPT = 'Dune Messiah 2026';
const NAME = 'Dune Messiah';

let qbit, prowlarr, model, serve, browser, page, dataDir, origin, token;

const toast = (text) => page.locator('.toast', { hasText: text }).first();
const panel = () => page.getByRole('complementary', { name: 'Standing briefs' });
const editor = () => page.getByRole('dialog');
const card = (name) => panel().locator(`.brief-card[data-brief="${name}"]`);
const planRow = (list) => editor().locator(`.plan-row[data-list="${list}"]`);
const tokens = (list) => planRow(list).locator('.token').allInnerTexts();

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

async function until(what, check, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

before(async () => {
  requireBuild();
  qbit = new Qbit();
  await qbit.start();
  const p = await startWithFirstLine(join(BUILD, 'fake_prowlarr'), ['--api-key', API_KEY]);
  prowlarr = { child: p.child, url: p.line };
  const m = await startWithFirstLine(join(BUILD, 'fake_model'), ['--delay-ms', '300', '--models', 'fake-model', '--remember-picks', '1']);
  model = { child: m.child, url: m.line };
  dataDir = tempDir('briefs');
  writeDataDir(dataDir, { prowlarrUrl: prowlarr.url, prowlarrApiKey: API_KEY, qbit });
  const configFile = join(dataDir, 'config.json');
  const config = JSON.parse(readFileSync(configFile, 'utf8'));
  writeFileSync(configFile, JSON.stringify({ ...config, agentEnabled: true, agentBaseUrl: model.url, agentModel: 'fake-model' }, null, 2));
  serve = await startServe(dataDir);
  const url = new URL(serve.url);
  origin = url.origin;
  token = /token=([0-9a-f]+)/.exec(url.hash)[1];
  browser = await launchBrowser();
  page = await browser.context.newPage();
  page.on('pageerror', (e) => console.error('[page error]', e.message));
  await page.goto(serve.url);
  await page.getByText('Search your indexers. Send to qBittorrent. Done.').waitFor();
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

describe('standing briefs and the proposals inbox', () => {
  it('the Briefs button opens the panel, empty at first', async () => {
    await page.keyboard.press('Control+2');
    await page.getByRole('heading', { name: 'Agent' }).waitFor();
    const toggle = page.getByRole('button', { name: 'Briefs' });
    assert.equal(await toggle.getAttribute('title'), 'Standing briefs');
    await toggle.click();
    await panel().getByRole('heading', { name: 'Standing briefs' }).waitFor();
    await panel().getByText('A brief is a hunt that runs on a schedule:').waitFor();
    await panel().getByText('"UFC numbered events, main card, 1080p, under 6 GB."').waitFor();
  });

  it('a brief written in the editor is compiled, reviewed, saved, and appears in the panel', async () => {
    await panel().getByRole('button', { name: 'New', exact: true }).click();
    await editor().getByRole('heading', { name: 'New standing brief' }).waitFor();
    const create = editor().getByRole('button', { name: 'Create brief' });
    const compile = editor().getByRole('button', { name: 'Compile plan' });
    assert.ok(await create.isDisabled(), 'nothing to save before a plan exists');
    assert.ok(await compile.isDisabled(), 'nothing to compile yet');
    const prompt = editor().getByRole('textbox', { name: 'What should the agent watch for?' });
    assert.ok(await prompt.evaluate((el) => el === document.activeElement));
    await prompt.fill(PROMPT);
    await compile.click();

    // The model's plan, as the core sanitized it, ready to be edited.
    await editor().getByText('Compiled plan — enforced on every grab').waitFor();
    await editor().getByRole('button', { name: 'Recompile plan' }).waitFor();
    assert.deepEqual(await tokens('queries'), [PROMPT]);
    assert.deepEqual(await tokens('include'), []);
    assert.equal(await editor().getByRole('textbox', { name: 'Max size' }).inputValue(), '');
    assert.equal(await editor().getByRole('textbox', { name: 'Max size' }).getAttribute('placeholder'), '∞');
    await editor().getByText('“Prefer the healthiest swarm.”').waitFor();
    await shot(page, 'briefs-01-compiled');

    // Review from the keyboard: terms are added trimmed, removed with their cross; resolutions
    // toggle; the size cap reads non-numbers as none.
    await planRow('include').getByRole('textbox', { name: 'Add to Must contain' }).fill('  dune ');
    await page.keyboard.press('Enter');
    const exclude = planRow('exclude').getByRole('textbox', { name: 'Add to Must NOT contain' });
    for (const term of ['cam', 'hdcam']) {
      await exclude.fill(term);
      await page.keyboard.press('Enter');
    }
    await planRow('exclude').getByRole('button', { name: 'Remove cam' }).focus();
    await page.keyboard.press('Enter');
    assert.deepEqual(await tokens('include'), ['dune']);
    assert.deepEqual(await tokens('exclude'), ['hdcam']);
    const res1080 = editor().getByRole('button', { name: '1080p' });
    await res1080.click();
    assert.equal(await res1080.getAttribute('aria-pressed'), 'true');
    await res1080.click();
    assert.equal(await res1080.getAttribute('aria-pressed'), 'false');
    await editor().getByRole('textbox', { name: 'Max size' }).fill('lots');
    await editor().getByRole('textbox', { name: 'Name' }).fill(NAME);
    await editor().getByRole('combobox', { name: 'Check every' }).selectOption({ label: '6 hours' });
    await editor().getByRole('textbox', { name: 'Max grabs per run' }).fill('0');
    // The switch is named by the mode its label shows.
    const mode = editor().getByRole('switch', { name: 'Propose mode', exact: true });
    assert.equal(await mode.getAttribute('aria-checked'), 'false');
    await editor().getByText('The agent asks — proposals appear in the chat for one-click approval.').waitFor();
    // A plan without a search is refused by the core; the dialog stays open with the work in it.
    await planRow('queries').getByRole('button', { name: `Remove ${PROMPT}` }).click();
    await create.click();
    await toast('the plan needs at least one search query').waitFor();
    assert.equal(await editor().getByRole('textbox', { name: 'Name' }).inputValue(), NAME);
    assert.deepEqual(await invoke('briefs_list'), []);
    await planRow('queries').getByRole('textbox', { name: 'Add to Searches' }).fill(PROMPT);
    await page.keyboard.press('Enter');
    await create.click();

    await toast('Brief created — it starts in propose mode').waitFor();
    await editor().waitFor({ state: 'detached' });
    await card(NAME).waitFor();
    assert.equal(await card(NAME).locator('.mode-badge').innerText(), 'PROPOSE');
    assert.match(await card(NAME).locator('.brief-sched').innerText(), /^every 6h · ≤1 grabs · ≤12 GB\/run\s+first run within a minute$/);
    const [stored] = await invoke('briefs_list');
    assert.equal(stored.name, NAME);
    assert.equal(stored.prompt, PROMPT);
    assert.equal(stored.cadenceMinutes, 360);
    assert.equal(stored.mode, 'propose');
    assert.equal(stored.maxGrabsPerRun, 1, 'a cap below 1 is raised to 1');
    assert.equal(stored.maxGbPerRun, 12);
    assert.equal(stored.maxGbPerDay, 30);
    assert.equal(stored.enabled, true);
    const plan = JSON.parse(stored.planJson);
    assert.deepEqual([plan.queries, plan.include, plan.exclude, plan.resolutions, plan.maxSizeGb], [[PROMPT], ['dune'], ['hdcam'], [], 0]);
    await shot(page, 'briefs-02-created');
  });

  it('"Run now" runs the brief, whose proposal fills the inbox', async () => {
    await card(NAME).getByRole('button', { name: 'Run now' }).click();
    await toast(`Running "${NAME}" — proposals will appear in the Agent chat`).waitFor();
    const proposal = page.locator('.proposal').first();
    await proposal.waitFor({ timeout: 30000 });
    assert.equal(await proposal.locator('.proposal-head span').first().innerText(), `Proposal · ${NAME}`);
    const [p] = await invoke('proposals_list');
    assert.equal(await proposal.locator('.proposal-title').innerText(), p.result.title);
    assert.match(p.result.title, /^Dune.Messiah.2026/);
    assert.equal(await page.getByRole('button', { name: /^Briefs/ }).locator('.count-badge').innerText(), '1');
    // The run's report reaches the card once the spinner time is over and the briefs reload.
    await card(NAME).locator('.brief-report').waitFor({ timeout: 15000 });
    await shot(page, 'briefs-03-proposal');
  });

  it("the card lists the brief's memory as text, and a note can be forgotten", async () => {
    const memory = card(NAME).locator('.brief-memory');
    await memory.waitFor();
    const [b] = await invoke('briefs_list');
    assert.equal(b.memories.length, 1);
    assert.equal(b.memories[0].key, 'last pick');
    assert.match(b.memories[0].value, /^<i>Dune.Messiah.2026.*<\/i>$/);
    assert.equal(await memory.locator('summary').innerText(), 'Memory (1)');
    await memory.locator('summary').click();
    assert.equal((await memory.locator('.memory-item').innerText()).trim(), `last pick: ${b.memories[0].value}`);
    assert.equal(await memory.locator('i').count(), 0, 'the note is shown as text, never as markup');
    await shot(page, 'briefs-03-memory');
    await memory.getByRole('button', { name: 'Forget last pick' }).click();
    await memory.waitFor({ state: 'detached' });
    assert.deepEqual((await invoke('briefs_list'))[0].memories, []);
  });

  it('"Grab it" approves with one click, and the torrent shows in Downloads', async () => {
    const [p] = await invoke('proposals_list');
    const before = new Set((await qbit.torrents()).map((t) => t.hash));
    await page.locator('.proposal').getByRole('button', { name: 'Grab it' }).click();
    await toast(`Grabbed ${p.result.title}`).waitFor();
    await page.locator('.proposal').waitFor({ state: 'detached' });
    assert.deepEqual(await invoke('proposals_list'), []);
    assert.equal(await page.getByRole('button', { name: /^Briefs/ }).locator('.count-badge').count(), 0);
    const added = await until('the torrent in qBittorrent', async () => (await qbit.torrents()).find((t) => !before.has(t.hash)));
    const activity = await invoke('get_activity');
    assert.ok(activity.some((a) => a.message === `Approved proposal: ${p.result.title}`), JSON.stringify(activity.slice(0, 5)));

    await page.keyboard.press('Control+4');
    await page.getByRole('heading', { name: 'Downloads' }).waitFor();
    await page.locator(`tr[data-hash="${added.hash}"]`).waitFor({ timeout: 15000 });
    await shot(page, 'briefs-04-downloads');
  });

  it('the Enabled box turns the brief off; Edit → Delete removes it', async () => {
    await page.keyboard.press('Control+2');
    // The panel was closed with the view; the toggle opens it again.
    if (!(await panel().isVisible())) await page.getByRole('button', { name: /^Briefs/ }).click();
    await card(NAME).getByRole('checkbox', { name: 'Enabled' }).uncheck();
    await card(NAME).locator('xpath=self::*[contains(@class, "off")]').waitFor();
    assert.equal((await invoke('briefs_list'))[0].enabled, false);
    assert.equal(await card(NAME).locator('.next').count(), 0, 'a brief that is off has no next run');

    await card(NAME).getByRole('button', { name: 'Edit' }).click();
    await editor().getByRole('heading', { name: 'Edit brief' }).waitFor();
    assert.equal(await editor().getByRole('textbox', { name: 'What should the agent watch for?' }).inputValue(), PROMPT);
    assert.deepEqual(await tokens('exclude'), ['hdcam']);
    await editor().getByRole('button', { name: 'Delete' }).click();
    await editor().waitFor({ state: 'detached' });
    await panel().getByText('A brief is a hunt that runs on a schedule:').waitFor();
    assert.deepEqual(await invoke('briefs_list'), []);
  });
});
