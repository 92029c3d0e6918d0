// The browser half of the demo check: opens the address `make demo DEMO=serve` printed in
// Chromium, searches the stand-in Prowlarr and grabs one release from the page.
//   node e2e/demo-browser.mjs <address> <query> <release title>
import { launchBrowser, shot } from './lib.mjs';

const [address, query, title] = process.argv.slice(2);
if (!address || !query || !title) {
  console.error('usage: node e2e/demo-browser.mjs <address> <query> <release title>');
  process.exit(2);
}
const browser = await launchBrowser();
let status = 0;
try {
  const page = await browser.context.newPage();
  await page.goto(address);
  const box = page.getByRole('textbox', { name: 'Search' });
  await box.fill(query);
  await box.press('Enter');
  const row = page.locator(`[data-release="${title}"]`);
  await row.waitFor({ timeout: 20000 });
  console.log(`browser: "${query}" lists ${await page.locator('[data-release]').count()} releases`);
  await row.getByRole('button', { name: 'Grab' }).click();
  const answer = page.locator('.toast', { hasText: title }).or(page.locator('.toast[data-tone="bad"]')).first();
  await answer.waitFor({ timeout: 20000 });
  const text = await answer.textContent();
  console.log(`browser: ${text}`);
  if (text !== `Sent to qBittorrent: ${title}`) status = 1;
  await shot(page, 'demo-grab');
} catch (e) {
  console.error(`browser: ${e.message}`);
  status = 1;
} finally {
  await browser.close();
}
process.exit(status);
