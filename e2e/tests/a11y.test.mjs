// Every screen and dialog checked by axe-core in its usual state, and the keyboard around the
// dialogs and drawers: focus moves in, Tab wraps inside, Escape closes and gives the focus back
// to the control that opened it. One page goes through the screens in order, against
// `veltrin serve`, the fake Prowlarr, TVmaze and model, and a real qbittorrent-nox.
import assert from 'node:assert/strict';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { checkA11y } from '../a11y.mjs';
import { BUILD, Qbit, launchBrowser, requireBuild, startServe, startWithFirstLine, stopChild, tempDir, writeDataDir } from '../lib.mjs';

const API_KEY = 'e2e-key-a11y';
const SHOW = 'Harbor Lights';
const MAGNET = 'The.Harbor.Lights.S02E05.720p.HDTV.x264-SYNCOPY';

let qbit, prowlarr, tvmaze, model, serve, browser, page, dataDir, origin, token;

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

async function until(what, check, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 150));
  }
}

// What has the focus, as a short description ("BUTTON Cancel", "INPUT Search").
const focused = () =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'BODY';
    const name = el.getAttribute('aria-label') ?? el.textContent?.trim() ?? '';
    return `${el.tagName} ${name}`.trim();
  });

const focusInside = (selector) => page.evaluate((s) => !!document.activeElement?.closest(s), selector);

// Tabs forward and back past the ends of a dialog: the focus never leaves it.
async function assertTabWraps(selector) {
  const count = await page.evaluate((s) => {
    const root = document.querySelector(s);
    return [...root.querySelectorAll('a[href],button:not([disabled]),input:not([disabled]),select,textarea,summary,[tabindex="0"]')].filter(
      (el) => el.getClientRects().length > 0,
    ).length;
  }, selector);
  assert.ok(count > 0, `${selector} has something to focus`);
  for (let i = 0; i <= count; i++) {
    await page.keyboard.press('Tab');
    assert.ok(await focusInside(selector), `Tab ${i + 1} of ${count + 1} stays in ${selector} (at ${await focused()})`);
  }
  for (let i = 0; i <= count; i++) {
    await page.keyboard.press('Shift+Tab');
    assert.ok(await focusInside(selector), `Shift+Tab ${i + 1} stays in ${selector} (at ${await focused()})`);
  }
}

// Opens a dialog with `opener`, checks the trap, closes it with Escape and expects the focus back
// on the opener.
async function escapeReturns(opener, selector) {
  await page.keyboard.press('Escape');
  await page.locator(selector).waitFor({ state: 'detached' });
  assert.ok(await opener.evaluate((el) => el === document.activeElement), `the focus is back on the opener, not on ${await focused()}`);
}

before(async () => {
  requireBuild();
  qbit = new Qbit();
  await qbit.start();
  const p = await startWithFirstLine(join(BUILD, 'fake_prowlarr'), ['--api-key', API_KEY]);
  prowlarr = { child: p.child, url: p.line };
  const t = await startWithFirstLine(join(BUILD, 'fake_tvmaze'), []);
  tvmaze = { child: t.child, url: t.line };
  const m = await startWithFirstLine(join(BUILD, 'fake_model'), ['--delay-ms', '0', '--models', 'fake-model']);
  model = { child: m.child, url: m.line };
  dataDir = tempDir('a11y');
  // No Prowlarr key at first: the page opens on the welcome.
  writeDataDir(dataDir, { prowlarrUrl: prowlarr.url, prowlarrApiKey: '', qbit });
  const configFile = join(dataDir, 'config.json');
  const config = JSON.parse(readFileSync(configFile, 'utf8'));
  writeFileSync(configFile, JSON.stringify({ ...config, agentEnabled: true, agentBaseUrl: model.url, agentModel: 'fake-model' }, null, 2));
  serve = await startServe(dataDir, { VELTRIN_TVMAZE_URL: tvmaze.url });
  const url = new URL(serve.url);
  origin = url.origin;
  token = /token=([0-9a-f]+)/.exec(url.hash)[1];
  browser = await launchBrowser();
  // The browser stays on loopback: posters and anything else outside are refused here.
  await browser.context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => route.fulfill({ status: 404, body: 'offline' }));
  page = await browser.context.newPage();
  page.on('pageerror', (e) => console.error('[page error]', e.message));
  await page.goto(serve.url);
});

after(async () => {
  await browser?.close();
  await stopChild(serve?.child);
  await stopChild(model?.child);
  await stopChild(tvmaze?.child);
  await stopChild(prowlarr?.child);
  await qbit?.stop();
  qbit?.cleanup();
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

describe('accessibility of every screen', () => {
  it('the welcome: focus on its main action, no serious violation', async () => {
    await page.getByRole('heading', { name: 'Welcome to Veltrin' }).waitFor();
    assert.equal(await focused(), 'BUTTON Set up connections');
    await checkA11y(page, 'Welcome');
    const config = await invoke('get_config');
    await invoke('set_config', { config: { ...config, prowlarrApiKey: API_KEY } });
    await page.reload();
    await page.getByText('Search your indexers. Send to qBittorrent. Done.').waitFor();
  });

  it('Search with results: the box keeps the focus, progress is announced politely', async () => {
    await qbit.addCompleteTorrent(MAGNET, 'x'.repeat(2000), 'veltrin');
    assert.equal(await focused(), 'INPUT Search');
    await page.keyboard.type('harbor lights');
    await page.keyboard.press('Enter');
    const row = page.locator(`[data-release="${MAGNET}"]`);
    await row.locator('.badge', { hasText: 'already in qBittorrent' }).waitFor();
    assert.equal(await focused(), 'INPUT Search', 'the box is still focused once the results show');
    const progress = page.locator('[data-progress]');
    assert.equal(await progress.getAttribute('aria-live'), 'polite');
    await until('the search ends', async () => /^\d+ results?(, \d+ indexers? failed)?$/.test(await progress.textContent()));
    await checkA11y(page, 'Search with results');

    // A release qBittorrent already has asks first: the question keeps the focus and gives it back.
    const again = row.getByRole('button', { name: 'Grab' });
    await again.focus();
    await page.keyboard.press('Enter');
    const ask = page.getByRole('alertdialog', { name: 'Already in qBittorrent' });
    await ask.waitFor();
    assert.equal(await focused(), 'BUTTON Send again');
    await checkA11y(page, 'Search grab question');
    await assertTabWraps('.ask');
    await escapeReturns(again, '.ask');
  });

  it('Downloads with rows, the details pane and the removal question', async () => {
    await page.keyboard.press('Control+4');
    const row = page.locator('tr[data-hash]').first();
    await row.waitFor();
    assert.equal(await focused(), 'INPUT Filter by name');
    await checkA11y(page, 'Downloads with rows');

    const details = row.getByRole('button', { name: 'Details' });
    await details.click();
    const drawer = page.getByRole('dialog', { name: 'Torrent details' });
    await drawer.waitFor();
    assert.ok(await focusInside('.dl-drawer'), 'the pane has the focus');
    await drawer.locator('[data-field="save-path"]').waitFor({ timeout: 8000 });
    await checkA11y(page, 'Downloads details pane');
    await assertTabWraps('.dl-drawer');
    await escapeReturns(details, '.dl-drawer');

    const remove = row.getByRole('button', { name: 'Remove…' });
    await remove.click();
    await page.getByRole('alertdialog').waitFor();
    assert.equal(await focused(), 'BUTTON Cancel');
    await checkA11y(page, 'Removal dialog');
    await assertTabWraps('.dl-dialog');
    await escapeReturns(remove, '.dl-dialog');
    assert.equal((await qbit.torrents()).length, 1, 'nothing was removed');
  });

  it('Downloads gives the name at least half the row at 1280 px and stays readable at 800 px', async () => {
    const long = `Some.Show.S01E01.1080p.WEB-DL.DDP5.1.H.264-${'X'.repeat(60)}-part-one`;
    await qbit.addCompleteTorrent(`${long}.bin`, 'x'.repeat(3000), 'veltrin');
    const row = page.locator('tr[data-hash]', { hasText: long });
    await row.waitFor({ timeout: 8000 });
    const measure = () =>
      row.evaluate((tr) => {
        const name = tr.querySelector('td.c-name');
        const wrap = tr.closest('.dl-table-wrap');
        return {
          name: name.getBoundingClientRect().width,
          row: tr.getBoundingClientRect().width,
          overflow: wrap.scrollWidth - wrap.clientWidth,
          title: name.getAttribute('title'),
          shown: [...tr.children].filter((td) => td.getClientRects().length > 0).length,
        };
      });
    let m = await measure();
    assert.ok(m.name >= m.row / 2, `the name takes ${m.name} of ${m.row} px at 1280 px`);
    assert.equal(m.title, `${long}.bin`, 'the full name on hover');
    assert.equal(m.overflow, 0, 'no sideways scrolling at 1280 px');
    await page.setViewportSize({ width: 800, height: 700 });
    try {
      m = await measure();
      assert.ok(m.name >= 240, `the name keeps ${m.name} px at 800 px`);
      assert.equal(m.overflow, 0, 'no sideways scrolling at 800 px');
      assert.ok(m.shown >= 5, 'size, progress, state and the actions stay');
      // A focused row shows the whole name.
      await row.focus();
      const lines = await row.locator('.name').evaluate((el) => Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)));
      assert.ok(lines >= 2, `the focused name wraps onto ${lines} lines`);
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });

  it('Shows grid and panel', async () => {
    const [hit] = await invoke('search_tvmaze', { query: SHOW });
    await invoke('follow_show', { tvmazeId: hit.tvmazeId ?? hit.id, backfill: false, seasons: [] });
    await page.keyboard.press('Control+3');
    const card = page.locator(`.show-card[data-show="${SHOW}"]`);
    await card.waitFor();
    assert.notEqual(await focused(), 'BODY');
    await checkA11y(page, 'Shows grid');
    await card.click();
    await page.getByRole('dialog', { name: SHOW }).waitFor();
    await page.locator('[data-season]').first().waitFor();
    await checkA11y(page, 'Shows panel');
    await page.keyboard.press('Escape');
    await page.getByRole('dialog', { name: SHOW }).waitFor({ state: 'detached' });
  });

  it('Agent chat and inbox, the briefs panel and the brief editor', async () => {
    const id = await invoke('brief_save', {
      id: null,
      name: 'Dune Messiah',
      prompt: 'Dune Messiah 2026',
      plan: { queries: ['Dune Messiah 2026'], include: [], exclude: [], resolutions: ['1080p'], maxSizeGb: 0, minSeeders: 0 },
      cadenceMinutes: 180,
      mode: 'propose',
      maxGrabsPerRun: 2,
      maxGbPerRun: 12,
      maxGbPerDay: 30,
      enabled: true,
    });
    await invoke('brief_run_now', { id });
    await until('the brief proposes', async () => (await invoke('proposals_list')).length > 0, 30000);

    await page.keyboard.press('Control+2');
    await page.getByRole('heading', { name: 'Agent' }).waitFor();
    assert.equal(await focused(), 'TEXTAREA Message');
    await page.locator('.proposal').first().waitFor();
    await page.keyboard.type('Dune Messiah 2026');
    await page.keyboard.press('Enter');
    await page.locator('.msg[data-role="assistant"]').first().waitFor({ timeout: 20000 });
    await checkA11y(page, 'Agent chat and inbox');
    // From the message box, Tab reaches the conversation list and the inbox's proposals.
    const reached = new Set();
    for (let i = 0; i < 40 && reached.size < 2; i++) {
      await page.keyboard.press('Tab');
      const where = await page.evaluate(() => {
        const el = document.activeElement;
        if (el?.closest('nav[aria-label="Conversations"]')) return 'conversations';
        if (el?.closest('.proposal')) return 'inbox';
        return null;
      });
      if (where) reached.add(where);
    }
    assert.deepEqual([...reached].sort(), ['conversations', 'inbox']);
    await page.getByRole('textbox', { name: 'Message' }).focus();

    const toggle = page.getByRole('button', { name: /^Briefs/ });
    await toggle.click();
    const panel = page.getByRole('complementary', { name: 'Standing briefs' });
    const card = panel.locator('.brief-card[data-brief="Dune Messiah"]');
    await card.waitFor();
    await checkA11y(page, 'Agent briefs panel');

    const edit = card.getByRole('button', { name: 'Edit' });
    await edit.click();
    await page.getByRole('dialog', { name: 'Edit brief' }).waitFor();
    assert.ok(await page.getByRole('textbox', { name: 'What should the agent watch for?' }).evaluate((el) => el === document.activeElement));
    await checkA11y(page, 'Brief editor');
    await assertTabWraps('.brief-editor');
    await escapeReturns(edit, '.brief-editor');
    assert.ok(await panel.isVisible(), 'Escape closed the editor only');
  });

  it('Settings tabs, and the leave question', async () => {
    await page.keyboard.press('Control+5');
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    const url = page.getByRole('textbox', { name: 'URL', exact: true });
    await url.waitFor();
    assert.ok(await url.evaluate((el) => el === document.activeElement), `the first field has the focus, not ${await focused()}`);
    for (const tab of ['Connections', 'Indexers', 'Grabbing', 'Following', 'Agent', 'App']) {
      await page.getByRole('tab', { name: tab }).click();
      if (tab === 'Indexers') await page.getByRole('list', { name: 'Configured indexers' }).or(page.getByText('No indexers configured')).first().waitFor();
      await checkA11y(page, `Settings — ${tab}`);
    }

    await page.getByRole('tab', { name: 'Grabbing' }).click();
    const category = page.getByRole('textbox', { name: 'Category tag' });
    await category.fill('tv-a11y');
    await page.keyboard.press('Control+1');
    const leave = page.getByRole('alertdialog', { name: 'Leave Settings without saving?' });
    await leave.waitFor();
    assert.equal(await focused(), 'BUTTON Keep editing');
    await checkA11y(page, 'Leave dialog');
    await assertTabWraps('.modal');
    await escapeReturns(category, '.modal');
    assert.equal(await page.locator('.view').getAttribute('data-view'), 'settings');
  });

  it('a control that loses its name fails the check', async () => {
    await page.evaluate(() => {
      const btn = document.querySelector('.rail-btn[aria-label^="Downloads"]');
      btn.removeAttribute('aria-label');
      btn.removeAttribute('data-tip');
    });
    await assert.rejects(checkA11y(page, 'Rail without a name'), (e) => {
      assert.match(e.message, /critical button-name: Buttons must have discernible text/);
      assert.match(e.message, /button\[aria-keyshortcuts="Control\+4"\]/);
      return true;
    });
  });
});
