// Every view of the side bar in both languages and both themes: no
// accessibility violation of any impact, nothing wider than a phone's
// screen, and a screenshot at 1366 and 390 pixels of each in
// build/ui-shots/views/ (named view-lang-theme-width.png) to look at.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { browserTools, call, launch, makeWorld, seedAccount, shotsDir, startServer } from './harness.mjs';
import { axeScan, shoot } from './pages.mjs';

const puppeteer = await browserTools();
const WAIT = { timeout: 60_000 };
const dir = path.join(shotsDir, 'views');
const WIDTHS = [[1366, 900], [390, 844]];

let world;
let server;
let browser;

before(async () => {
  world = makeWorld();
  seedAccount(world);
  server = await startServer(world);
  fs.mkdirSync(dir, { recursive: true });
  browser = await launch(puppeteer, world);
  // Something in the chat and the task list.
  const sent = await call(server.url, 'POST', '/api/chat', { text: 'سلام' });
  assert.equal(sent.status, 200, sent.text);
});

after(async () => {
  await browser?.close();
  await server?.stop().catch(() => {});
  world?.cleanup();
});

// The views, read from the shell's own list so that a new one is walked too.
async function routes(page) {
  const hashes = await page.$$eval('#side a[href^="#/"]:not(.brand):not([data-agent])', (l) => l.map((a) => a.getAttribute('href')));
  return [...new Set(hashes.map((h) => h.slice(2) || 'home'))];
}

test('every view in Persian and English, light and dark: no accessibility violation, no sideways scroll, shot at 1366 and 390', async () => {
  const page = await browser.newPage();
  await page.setViewport({ width: 1366, height: 900 });
  await page.goto(server.url + '/', { waitUntil: 'domcontentloaded' });
  await page.waitForSelector('main[data-route="home"]', WAIT);
  const all = await routes(page);
  assert.ok(all.length >= 15, `the side bar lists ${all.join(' ')}`);
  for (const lang of ['fa', 'en']) {
    for (const theme of ['light', 'dark']) {
      await page.evaluate((l, th) => {
        localStorage.setItem('orim.lang', l);
        localStorage.setItem('orim.theme', th);
      }, lang, theme);
      await page.reload({ waitUntil: 'domcontentloaded' });
      await page.waitForFunction((l, th) => document.documentElement.lang === l && document.documentElement.dataset.theme === th, WAIT, lang, theme);
      for (const route of all) {
        await page.setViewport({ width: 1366, height: 900 });
        await page.evaluate((r) => (location.hash = r === 'home' ? '#/' : `#/${r}`), route);
        await page.waitForSelector(`main[data-route="${route}"] :is(h1, h2)`, WAIT);
        await page.waitForNetworkIdle({ idleTime: 300, timeout: 60_000 });
        await axeScan(page, `${route} ${lang} ${theme}`);
        for (const [width, height] of WIDTHS) {
          await page.setViewport({ width, height });
          await shoot(page, dir, `${route}-${lang}-${theme}-${width}`);
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
          assert.ok(overflow <= 0, `${route} ${lang} ${theme} ${width}: ${overflow}px wider than the screen`);
        }
      }
    }
  }
  await page.close();
});
