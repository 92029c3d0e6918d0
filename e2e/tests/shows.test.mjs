// The Shows screen in Chromium: `veltrin serve` reading TV data from the fake TVmaze, releases
// from the fake Prowlarr and sending grabs to a real qbittorrent-nox. One page, in order: follow
// a show, open it, preview its grabs, find a release for an episode and grab it.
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

const API_KEY = 'e2e-key-shows';
// The fake TVmaze's "Harbor Lights" has six aired episodes in season 1 and four of eight aired
// in season 2; the fake Prowlarr has releases of "The Harbor Lights".
const SHOW = 'Harbor Lights';
const EPISODE = 'S02E04';
const RELEASE = 'The.Harbor.Lights.S02E04.REPACK.1080p.WEB-DL.DDP5.1.H.264-NTb';
// TVmaze's image host, which the page may load posters from; the browser is offline, so the
// test serves one poster itself and refuses the others.
const POSTER = 'https://static.tvmaze.com/uploads/images/medium_portrait/1/1001.jpg';
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64',
);

let qbit, prowlarr, tvmaze, serve, browser, page, dataDir;
const policyErrors = [];

const toast = (text) => page.locator('.toast', { hasText: text }).first();
const card = () => page.locator(`.show-card[data-show="${SHOW}"]`);
const panel = () => page.getByRole('dialog', { name: SHOW });
const episodeRow = (code) => panel().locator(`[data-episode="${code}"]`);

async function clearToasts() {
  while ((await page.locator('.toast').count()) > 0)
    await page.locator('.toast').first().click({ timeout: 1000 }).catch(() => {});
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
  dataDir = tempDir('shows');
  writeDataDir(dataDir, { prowlarrUrl: prowlarr.url, prowlarrApiKey: API_KEY, qbit });
  serve = await startServe(dataDir, { VELTRIN_TVMAZE_URL: tvmaze.url });
  browser = await launchBrowser();
  await browser.context.route('https://static.tvmaze.com/**', (route) =>
    route.request().url() === POSTER
      ? route.fulfill({ contentType: 'image/png', body: PNG })
      : route.fulfill({ status: 404, body: 'not here' }),
  );
  page = await browser.context.newPage();
  page.on('pageerror', (e) => console.error('[page error]', e.message));
  page.on('console', (m) => {
    if (/Content Security Policy/i.test(m.text())) policyErrors.push(m.text());
  });
  await page.goto(serve.url);
  await page.getByText('Search your indexers. Send to qBittorrent. Done.').waitFor();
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

describe('shows', () => {
  it('Ctrl+3 opens Shows with its empty state', async () => {
    assert.equal(await page.getByRole('button', { name: 'Shows (Ctrl+3)', exact: true }).count(), 1);
    await page.keyboard.press('Control+Shift+3');
    assert.equal(await page.locator('.view').getAttribute('data-view'), 'search');
    await page.keyboard.press('Control+3');
    await page.getByRole('heading', { name: 'No shows followed yet' }).waitFor();
  });

  it('adds a show from the dialog and shows its card', async () => {
    await page.getByRole('button', { name: 'Add show' }).first().click();
    const box = page.getByPlaceholder('Search TV shows on TVmaze…');
    assert.ok(await box.evaluate((el) => el === document.activeElement), 'the search field has the focus');
    await page.getByText('Type a show name to search TVmaze.').waitFor();
    await box.fill('harbor');
    const hit = page.locator(`[data-hit="${SHOW}"]`);
    await hit.waitFor();
    await shot(page, 'shows-01-dialog');
    // Aired episodes wanted too, so that there is something to find and grab.
    await page.getByLabel('Monitor').selectOption('all');
    await hit.getByRole('button', { name: 'Follow' }).click();
    await toast(`Following ${SHOW}`).waitFor();
    // The dialog closes once the list has been read again.
    await page.getByRole('dialog', { name: 'Add show' }).waitFor({ state: 'detached' });
    await card().waitFor();
    assert.match(await card().locator('.cover-foot .line').textContent(), /^\d+\/\d+ eps/);
    await shot(page, 'shows-02-grid');
  });

  it("loads the poster from TVmaze's image host, and shows the placeholder for one that fails", async () => {
    const img = card().locator('.cover img');
    await img.waitFor();
    assert.equal(await img.getAttribute('src'), POSTER);
    await page.waitForFunction((el) => el.complete && el.naturalWidth > 0, await img.elementHandle());
    await page.getByRole('button', { name: 'Add show' }).first().click();
    await page.getByPlaceholder('Search TV shows on TVmaze…').fill("quill's");
    const quill = page.locator(`[data-hit="Quill's Harbor"]`);
    await quill.locator('[data-poster-placeholder]').waitFor();
    assert.equal(await quill.locator('img').count(), 0);
    // The show already followed reads "Following" in the dialog.
    await page.getByPlaceholder('Search TV shows on TVmaze…').fill('harbor lights');
    await page.locator(`[data-hit="${SHOW}"]`).getByRole('button', { name: 'Following' }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog', { name: 'Add show' }).waitFor({ state: 'detached' });
  });

  it('opens the show with its seasons and episodes, the latest season expanded', async () => {
    await card().click();
    await panel().waitFor();
    const seasons = panel().locator('[data-season]');
    await seasons.first().waitFor();
    const numbers = await seasons.evaluateAll((els) => els.map((e) => Number(e.getAttribute('data-season'))));
    assert.deepEqual(numbers, [...numbers].sort((a, b) => b - a));
    assert.equal(await seasons.first().getByRole('button', { expanded: true }).count(), 1);
    await episodeRow(EPISODE).waitFor();
    assert.equal(await episodeRow(EPISODE).getAttribute('data-state'), 'wanted');
    await shot(page, 'shows-03-panel');
  });

  it('previews what the next cycle would grab', async () => {
    await panel().getByRole('button', { name: 'Preview grabs' }).click();
    const head = panel().locator('.preview-head strong');
    await head.waitFor({ timeout: 30000 });
    assert.match(await head.textContent(), /^Next cycle would grab (nothing|\d+ releases?)$/);
    await shot(page, 'shows-04-preview');
    await panel().getByRole('button', { name: 'Close preview' }).click();
  });

  it('"Find a release" lands in Search with the episode query', async () => {
    await episodeRow(EPISODE).hover();
    await episodeRow(EPISODE).getByRole('button', { name: 'Find a release' }).click();
    await page.locator('.view[data-view="search"]').waitFor();
    assert.equal(await page.getByRole('textbox', { name: 'Search' }).inputValue(), `${SHOW} ${EPISODE}`);
    assert.equal(await page.getByRole('radio', { name: 'TV' }).getAttribute('aria-checked'), 'true');
    await page.locator(`[data-release="${RELEASE}"]`).waitFor({ timeout: 30000 });
  });

  it('grabbing the episode there marks it "Grabbing" with the release title', async () => {
    await clearToasts();
    const row = page.locator(`[data-release="${RELEASE}"]`);
    const marked = page.waitForResponse((r) => r.url().endsWith('/api/invoke/set_episode_state'));
    await row.getByRole('button', { name: 'Grab' }).click();
    await toast(`Sent to qBittorrent: ${RELEASE}`).waitFor();
    assert.equal((await marked).status(), 200);
    await page.keyboard.press('Control+3');
    await card().click();
    await episodeRow(EPISODE).waitFor();
    assert.equal(await episodeRow(EPISODE).getAttribute('data-state'), 'grabbed');
    assert.equal(await episodeRow(EPISODE).locator('.dot').getAttribute('title'), `Grabbing — ${RELEASE}`);
    assert.ok((await qbit.torrents()).some((t) => t.name.includes('Harbor') || t.category === 'veltrin'));
    await shot(page, 'shows-05-grabbed');
  });

  it('"Check now" runs a cycle and the activity panel shows what it did', async () => {
    await page.keyboard.press('Escape');
    await panel().waitFor({ state: 'detached' });
    await clearToasts();
    await page.getByRole('button', { name: 'Check now' }).click();
    await toast('Scheduler cycle started — watch the activity log').waitFor();
    const activity = page.getByRole('complementary', { name: 'Activity' });
    await activity.waitFor();
    await activity.getByText(`Following ${SHOW} (Running)`).waitFor();
    // The cycle grabs the season packs the preview found, and ends with its counts in a toast and
    // in the activity log.
    const result = /Checked 1 show · \d+ grabbed · \d+ failed/;
    await page.locator('.toast', { hasText: result }).waitFor({ timeout: 40000 });
    await activity.locator('li[data-kind="grab"]', { hasText: result }).waitFor();
    await activity.locator('li[data-kind="grab"]', { hasText: 'Grabbed ' }).first().waitFor();
    await shot(page, 'shows-06-activity');
    await card().click();
  });

  it('unfollows after asking in place', async () => {
    await panel().getByRole('button', { name: 'Unfollow' }).click();
    // Keeping it is the safe answer, and has the focus.
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Keep');
    await panel().getByRole('button', { name: 'Keep' }).click();
    await panel().getByRole('button', { name: 'Unfollow' }).click();
    await panel().getByRole('button', { name: 'Really unfollow' }).click();
    await panel().waitFor({ state: 'detached' });
    await page.getByRole('heading', { name: 'No shows followed yet' }).waitFor();
  });

  it('the page broke no content rule, and the rule keeps other image hosts out', async () => {
    assert.deepEqual(policyErrors, []);
    const loaded = await page.evaluate(
      (src) =>
        new Promise((resolve) => {
          const img = new Image();
          img.onload = () => resolve(true);
          img.onerror = () => resolve(false);
          img.src = src;
        }),
      `${prowlarr.url}/poster.png`,
    );
    assert.equal(loaded, false);
    assert.equal(policyErrors.length, 1, 'the refusal names the content policy');
  });
});
