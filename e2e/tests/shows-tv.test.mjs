// The Shows screen's TV tools in Chromium against `veltrin serve`, the fake TVmaze, the fake
// Prowlarr and a real qbittorrent-nox: follow choices, the week's calendar, the wanted list's
// "Search now", search and grab inside the show panel, and episode rows used by keyboard alone.
import assert from 'node:assert/strict';
import { existsSync, rmSync } from 'node:fs';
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

const API_KEY = 'e2e-key-shows-tv';
// "Quill's Harbor": eight weekly episodes, five aired (the last 2 days ago), so this week and
// the next each hold one of its episodes; the fake Prowlarr has no release of it.
// "Harbor Lights": six aired episodes in season 1, four of eight in season 2; the fake Prowlarr
// has an S01 pack and an S02E04 release (among others) of "The Harbor Lights".
const SHOW = 'Harbor Lights';
const QUILL = "Quill's Harbor";
const EPISODE_RELEASE = 'The.Harbor.Lights.S02E04.REPACK.1080p.WEB-DL.DDP5.1.H.264-NTb';
const EPISODE_HASH = 'c9d1e3f5a6b8c0d2e4f6a8b0c1d3e5f7a9b1c3d6';
const PACK_RELEASE = 'The.Harbor.Lights.S01.COMPLETE.720p.WEB-DL.x264-GROUP';
const PACK_HASH = 'b4c6d8e0f1a3b5c7d9e1f2a4b6c8d0e2f4a6b8c1';

let qbit, prowlarr, tvmaze, serve, browser, page, dataDir;

const toast = (text) => page.locator('.toast', { hasText: text }).first();
const tab = (name) => page.getByRole('tab', { name });
const card = (name = SHOW) => page.locator(`.show-card[data-show="${name}"]`);
const panel = (name = SHOW) => page.getByRole('dialog', { name });
const episodeRow = (code, name = SHOW) => panel(name).locator(`[data-episode="${code}"]`);

async function clearToasts() {
  while ((await page.locator('.toast').count()) > 0)
    await page.locator('.toast').first().click({ timeout: 1000 }).catch(() => {});
}

async function waitForTorrent(hash) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const list = await qbit.torrents();
    const hit = Array.isArray(list) ? list.find((t) => t.hash === hash) : null;
    if (hit) return hit;
    if (Date.now() > deadline) throw new Error(`no matching torrent in qBittorrent: ${JSON.stringify(list)}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// Follows a show from the Add show dialog with the given monitor choice (null: the default).
async function follow(query, name, monitor) {
  await page.getByRole('button', { name: 'Add show' }).first().click();
  const dialog = page.getByRole('dialog', { name: 'Add show' });
  await dialog.getByPlaceholder('Search TV shows on TVmaze…').fill(query);
  const select = dialog.getByLabel('Monitor');
  assert.equal(await select.inputValue(), 'future', 'future only is the default');
  if (monitor) await select.selectOption(monitor);
  await dialog.locator(`[data-hit="${name}"]`).getByRole('button', { name: 'Follow' }).click();
  await toast(`Following ${name}`).waitFor();
  await dialog.waitFor({ state: 'detached' });
  await card(name).waitFor();
}

before(async () => {
  requireBuild();
  if (!existsSync(join(BUILD, 'fake_tvmaze'))) throw new Error(`${join(BUILD, 'fake_tvmaze')} is missing: build it first`);
  qbit = new Qbit();
  await qbit.start();
  const p = await startWithFirstLine(join(BUILD, 'fake_prowlarr'), ['--api-key', API_KEY]);
  prowlarr = { child: p.child, url: p.line };
  const t = await startWithFirstLine(join(BUILD, 'fake_tvmaze'), []);
  tvmaze = { child: t.child, url: t.line };
  dataDir = tempDir('shows-tv');
  writeDataDir(dataDir, { prowlarrUrl: prowlarr.url, prowlarrApiKey: API_KEY, qbit });
  serve = await startServe(dataDir, { VELTRIN_TVMAZE_URL: tvmaze.url });
  browser = await launchBrowser();
  // Offline: every poster fails to load.
  await browser.context.route('https://static.tvmaze.com/**', (route) => route.fulfill({ status: 404, body: 'not here' }));
  page = await browser.context.newPage();
  page.on('pageerror', (e) => console.error('[page error]', e.message));
  await page.goto(serve.url);
  await page.getByText('Search your indexers. Send to qBittorrent. Done.').waitFor();
  // Counts the scheduler's cycles (the first runs 20 s after the start, the next much later).
  await page.evaluate(() => {
    window.cycles = 0;
    window.veltrinEvents.on('scheduler-cycle', () => window.cycles++);
  });
  await page.keyboard.press('Control+3');
  await page.getByRole('heading', { name: 'No shows followed yet' }).waitFor();
});

after(async () => {
  await browser?.close();
  await stopChild(serve?.child);
  await stopChild(tvmaze?.child);
  await stopChild(prowlarr?.child);
  await qbit?.stop();
  qbit?.cleanup();
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

describe('shows: follow choices, calendar, keyboard, wanted, search in the panel', () => {
  it('following with "future only" (the default) leaves the aired episodes ignored', async () => {
    await follow('quill', QUILL, null);
    // Without internet the card shows the placeholder and no broken image.
    await card(QUILL).locator('[data-poster-placeholder]').waitFor();
    assert.equal(await card(QUILL).locator('img').count(), 0);
    await card(QUILL).click();
    await panel(QUILL).waitFor();
    const rows = panel(QUILL).locator('[data-episode]');
    await rows.first().waitFor();
    const states = await rows.evaluateAll((els) => els.map((e) => e.getAttribute('data-state')));
    assert.deepEqual(states, ['ignored', 'ignored', 'ignored', 'ignored', 'ignored', 'upcoming', 'upcoming', 'upcoming']);
    // Ignored and not-aired-yet read differently, not only by colour.
    const labels = await rows.locator('.st-label').allTextContents();
    assert.deepEqual([...new Set(labels)], ['Ignored', 'Not aired yet']);
    await panel(QUILL).getByRole('list', { name: 'Episode states' }).waitFor();
    assert.match(await panel(QUILL).locator('[data-next-airing]').textContent(), /^Next airing: .+ · Monitor: Future episodes only$/);
    await shot(page, 'shows-tv-01-future-only');
  });

  it("reaches an episode's actions by keyboard alone, and Escape returns to the card", async () => {
    const row = episodeRow('S01E05', QUILL);
    const focusedRow = () => page.evaluate(() => document.activeElement?.closest('[data-episode]')?.getAttribute('data-episode') ?? null);
    const focusedName = () => page.evaluate(() => document.activeElement?.textContent?.trim() ?? '');
    for (let i = 0; i < 80 && (await focusedRow()) !== 'S01E05'; i++) await page.keyboard.press('Tab');
    assert.equal(await focusedRow(), 'S01E05');
    // The row's actions show on focus, not only on hover.
    await row.getByRole('button', { name: 'Mark as wanted' }).waitFor();
    let name = '';
    for (let i = 0; i < 5 && name !== 'Mark as wanted'; i++) {
      await page.keyboard.press('Tab');
      name = await focusedName();
    }
    assert.equal(name, 'Mark as wanted');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('[data-episode="S01E05"]')?.getAttribute('data-state') === 'wanted');
    assert.equal(await focusedName(), 'Ignore', 'the focus stays on the action, now the opposite one');
    await shot(page, 'shows-tv-02-keyboard');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('[data-episode="S01E05"]')?.getAttribute('data-state') === 'ignored');
    await page.keyboard.press('Escape');
    await panel(QUILL).waitFor({ state: 'detached' });
    assert.ok(await card(QUILL).evaluate((el) => el === document.activeElement), 'the focus is back on the card');
  });

  it("shows this week's episodes with today marked, the next week's, and an agenda when narrow", async () => {
    await tab('Calendar').click();
    const cal = page.getByRole('region', { name: 'Calendar' });
    const entries = cal.locator(`[data-cal-episode^="${QUILL} S01E"]`);
    await entries.first().waitFor();
    assert.equal(await cal.locator('.cal-day[aria-current="date"]').count(), 1);
    assert.equal(await cal.locator('.cal-day[aria-current="date"] .today-mark').textContent(), 'Today');
    // This week's episode aired 2 days ago (ignored) or airs in 5 days (not aired yet).
    const states = await entries.evaluateAll((els) => els.map((e) => e.getAttribute('data-state')));
    assert.ok(states.length === 1 && ['ignored', 'upcoming'].includes(states[0]), JSON.stringify(states));
    await shot(page, 'shows-tv-03-calendar');
    const title = await cal.locator('h3').textContent();
    await cal.getByRole('button', { name: 'Next week' }).click();
    await page.waitForFunction((t) => document.querySelector('.calendar h3')?.textContent !== t, title);
    await cal.locator(`[data-cal-episode^="${QUILL} S01E"][data-state="upcoming"]`).first().waitFor();
    assert.equal(await cal.locator('.cal-day[aria-current="date"]').count(), 0);
    await cal.getByRole('button', { name: 'This week' }).click();
    await page.waitForFunction((t) => document.querySelector('.calendar h3')?.textContent === t, title);
    const columns = () => cal.locator('.cal-week').evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(' ').length);
    assert.equal(await columns(), 7);
    await page.setViewportSize({ width: 640, height: 800 });
    await page.waitForFunction(() => getComputedStyle(document.querySelector('.cal-week')).gridTemplateColumns.split(' ').length === 1);
    await shot(page, 'shows-tv-04-agenda');
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it('follows a show monitoring all episodes; the rail and the Wanted tab count its wanted ones', async () => {
    await tab('Shows').click();
    // The scheduler's first cycle would grab what is wanted: follow after it.
    await page.waitForFunction(() => window.cycles > 0, null, { timeout: 40000 });
    await follow('harbor lights', SHOW, 'all');
    const count = page.locator('.rail-count');
    await page.waitForFunction(() => Number(document.querySelector('.rail-count')?.getAttribute('data-wanted-count')) >= 10);
    const wanted = Number(await count.getAttribute('data-wanted-count'));
    assert.equal(wanted, 10, 'six aired in season 1 and four in season 2');
    assert.equal(await tab(/^Wanted/).locator('.tab-count').textContent(), '10');
  });

  it('lists the wanted episodes oldest first; "Search now" grabs one into qBittorrent, "Search all shown" counts and says what each found', async () => {
    await tab(/^Wanted/).click();
    const list = page.getByRole('region', { name: 'Wanted' });
    const rows = list.locator('[data-wanted]');
    await rows.first().waitFor();
    const order = await rows.evaluateAll((els) => els.map((e) => e.getAttribute('data-wanted')));
    assert.equal(order.length, 10);
    assert.equal(order[0], `${SHOW} S01E01`);
    assert.equal(order.at(-1), `${SHOW} S02E04`);
    await list.getByLabel('Show', { exact: true }).selectOption({ label: `${SHOW} (10)` });
    const row = list.locator(`[data-wanted="${SHOW} S02E04"]`);
    await row.getByRole('button', { name: 'Search now' }).click();
    await list.locator(`[data-wanted="${SHOW} S02E04"][data-result="grabbed"]`).waitFor({ timeout: 30000 });
    assert.equal(await row.locator('.w-result').textContent(), `Grabbed ${EPISODE_RELEASE}`);
    await waitForTorrent(EPISODE_HASH);
    // "Search all shown" goes through the other rows one at a time, counting, and says what each
    // found: the fake Prowlarr has no single release of them; S02E04 keeps what it grabbed.
    await list.getByRole('button', { name: 'Search all shown' }).click();
    await list.getByRole('status').filter({ hasText: /Searching \d of 9…/ }).waitFor();
    await list.getByRole('status').waitFor({ state: 'detached', timeout: 60000 });
    const results = await rows.evaluateAll((els) => els.map((e) => [e.getAttribute('data-wanted'), e.querySelector('.w-result').textContent]));
    assert.deepEqual(
      results,
      order.map((o) => [o, o.endsWith('S02E04') ? `Grabbed ${EPISODE_RELEASE}` : 'Nothing found']),
    );
    await shot(page, 'shows-tv-05-wanted');
  });

  it("the panel shows the show's status, network and next airing, and the episode's history names the road", async () => {
    await tab('Shows').click();
    await card().click();
    await panel().waitFor();
    assert.match(await panel().locator('[data-next-airing]').textContent(), /^Next airing: .+ · Monitor: All episodes$/);
    await panel().locator('.panel-title .status-badge').waitFor();
    const row = episodeRow('S02E04');
    await row.waitFor();
    assert.equal(await row.getAttribute('data-state'), 'grabbed');
    await row.hover();
    await row.getByRole('button', { name: 'Details of S02E04' }).click();
    const details = panel().getByRole('region', { name: 'S02E04 details' });
    await details.locator('[data-history="grab"]', { hasText: EPISODE_RELEASE }).waitFor();
    assert.match(await details.locator('[data-history="grab"] .h-meta').first().textContent(), /^Wanted list/);
    await row.getByRole('button', { name: 'Details of S02E04' }).click();
  });

  it('searches a whole season inside the panel and grabs the pack in one click', async () => {
    await clearToasts();
    const season = panel().locator('[data-season="1"]');
    await season.getByRole('button', { name: 'Search here' }).click();
    const found = panel().getByRole('region', { name: 'Releases for Season 1' });
    const release = found.locator(`[data-panel-release="${PACK_RELEASE}"]`);
    await release.waitFor({ timeout: 30000 });
    await shot(page, 'shows-tv-06-panel-search');
    await release.getByRole('button', { name: 'Grab' }).click();
    await toast(PACK_RELEASE).waitFor();
    await release.getByRole('button', { name: 'Sent' }).waitFor();
    // The season's wanted episodes are marked grabbed with the pack's title.
    await page.waitForFunction(() =>
      [...document.querySelectorAll('[data-season="1"] [data-episode]')].every((e) => e.getAttribute('data-state') === 'grabbed'),
    );
    assert.equal(await episodeRow('S01E03').locator('.dot').getAttribute('title'), `Grabbing — ${PACK_RELEASE}`);
    await waitForTorrent(PACK_HASH);
    // Its download's progress, as qBittorrent reports it.
    await episodeRow('S01E03').getByRole('progressbar', { name: 'Download progress' }).waitFor({ timeout: 15000 });
  });

  it('changes what the show monitors, its quality and its folder later, in the panel', async () => {
    await clearToasts();
    await panel().getByRole('button', { name: 'Options' }).click();
    const options = panel().getByRole('region', { name: 'Follow options' });
    await options.getByLabel('Monitor').selectOption('future');
    await toast(`${SHOW}: Future episodes only`).waitFor();
    assert.match(await panel().locator('[data-next-airing]').textContent(), /Monitor: Future episodes only$/);
    await options.getByLabel('Quality').selectOption('own');
    // Starts from the settings' quality; 2160p is switched over.
    const chip = options.getByRole('button', { name: '2160p' });
    const had = (await chip.getAttribute('aria-pressed')) === 'true';
    await chip.click();
    assert.equal(await chip.getAttribute('aria-pressed'), String(!had));
    await options.getByLabel('Save folder').fill('/srv/tv/harbor');
    await options.getByRole('button', { name: 'Save quality and folder' }).click();
    await toast(`${SHOW}: options saved`).waitFor();
    // The core keeps them.
    const res = await fetch(`${new URL(serve.url).origin}/api/invoke/get_shows`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${/token=(\w+)/.exec(serve.url)[1]}`, 'Content-Type': 'application/json' },
      body: '{}',
    });
    const shows = await res.json();
    const mine = shows.find((x) => x.name === SHOW);
    assert.equal(mine.monitor, 'future');
    assert.equal(mine.savePathOverride, '/srv/tv/harbor');
    assert.equal(JSON.parse(mine.qualityJson).resolutions.includes('2160p'), !had, mine.qualityJson);
  });
});
