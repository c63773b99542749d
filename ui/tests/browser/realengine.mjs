// One page of the web UI against a server that runs the real engine (the
// end-to-end suite starts it with the gateway fake and calls this): a
// message typed in the chat reaches the engine, and its answer renders.
//   node realengine.mjs URL MESSAGE ANSWER        (exit 0: rendered; 77: no browser)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium, launch, watchPage } from './harness.mjs';

const [url, message, answer] = process.argv.slice(2);
let puppeteer;
try {
  puppeteer = (await import('puppeteer-core')).default;
} catch {
  console.log('skip: puppeteer-core is not installed (scripts/setup runs npm ci in ui/)');
  process.exit(77);
}
if (!fs.existsSync(chromium)) {
  console.log(`skip: no chromium at ${chromium}`);
  process.exit(77);
}
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orim-ui-real-'));
fs.mkdirSync(path.join(dir, 'home'));
const browser = await launch(puppeteer, { dir });
const seen = { csp: [], dialogs: [] };
let code = 1;
try {
  const page = await watchPage(browser, seen);
  await page.goto(url + '/#/chat', { waitUntil: 'domcontentloaded' });
  await page.waitForSelector('[data-view="chat"][data-ready]', { timeout: 60_000 });
  await page.focus('#composer-text');
  await page.keyboard.type(message);
  await page.keyboard.press('Enter');
  await page.waitForFunction(
    (answer) => [...document.querySelectorAll('[data-role="assistant"] .md')].some((e) => e.textContent.includes(answer)),
    { timeout: 240_000 },
    answer,
  );
  await page.waitForFunction(() => !document.querySelector('[data-view="chat"][data-live]'), { timeout: 240_000 });
  if (seen.csp.length > 0) throw new Error(`Content-Security-Policy violations: ${seen.csp.join('; ')}`);
  console.log('rendered');
  code = 0;
} catch (e) {
  console.log(`failed: ${e instanceof Error ? e.message : e}`);
} finally {
  await browser.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(code);
