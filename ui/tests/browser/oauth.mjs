// An OAuth connector signed in from the web UI in Debian's chromium: the
// end-to-end program (which may sign in at a loopback authorization
// server) against the OAuth fake of tests/fakes/authserver. The sign-in
// opens in a pop-up window, goes through the fake's authorize page to the
// server's callback page, and the connectors view follows it through the
// live events: started, signed in; a refused code exchange: failed with
// its reason; signing out; and, with no window, the landed-on address
// pasted (once: the same address again is refused).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, test } from 'node:test';
import { agentBin, browserTools, call, chromium, launch, makeWorld, shotsDir, startRelay, startServer, switchLanguage } from './harness.mjs';
import { axeScan, openPage, shoot } from './pages.mjs';

const fakeBin = process.env.ORIM_FAKE_AUTHSERVER ?? '';
const puppeteer = await browserTools([['chromium', chromium], ['orim-agent', agentBin], ['the OAuth fake', fakeBin]]);

const WAIT = { timeout: 60_000 };
let world;
let relay;
let server;
let browser;
let fake;
let page;
const csp = [];

// The fake runs until its standard input ends; it answers each command
// with one line (or, for "log", lines up to "end").
async function startFake() {
  const proc = spawn(fakeBin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: proc.stdout });
  const queue = [];
  const waiting = [];
  lines.on('line', (l) => (waiting.length ? waiting.shift()(l) : queue.push(l)));
  const next = () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiting.push(r)));
  const exited = new Promise((r) => proc.on('exit', r));
  const base = await next();
  return {
    base,
    async send(cmd) {
      proc.stdin.write(cmd + '\n');
      return next();
    },
    async stop() {
      proc.stdin.end();
      await exited;
    },
  };
}

before(async () => {
  world = makeWorld();
  fake = await startFake();
  relay = await startRelay();
  server = await startServer(world, { ORIM_AGENT_E2E: '1' });
  relay.point(server.port);
  fs.mkdirSync(shotsDir, { recursive: true });
  browser = await launch(puppeteer, world);
});

after(async () => {
  await browser?.close();
  await server?.stop().catch(() => {});
  await relay?.close();
  await fake?.stop();
  world?.cleanup();
});

const NAME = 'remote-mcp';
const card = `[data-connector="${NAME}"]`;

// The pop-up the next click opens, once it has come to the callback page.
function nextPopup() {
  return new Promise((resolve) => {
    const on = async (target) => {
      if (target.type() !== 'page' || target.opener() === undefined) return;
      browser.off('targetcreated', on);
      resolve(await target.page());
    };
    browser.on('targetcreated', on);
  });
}

test('an OAuth connector is added from the form and asks for a sign-in', async () => {
  page = await openPage(browser.defaultBrowserContext(), csp);
  await page.goto(relay.url + '/#/connectors', { waitUntil: 'domcontentloaded' });
  await page.waitForSelector('[data-action="custom"]', WAIT);
  await page.click('[data-action="custom"]');
  await page.click('input[name="add-kind"][value="http"]');
  await page.type('#add-name', NAME);
  await page.type('#add-url', fake.base + '/mcp');
  await page.click('#add-oauth');
  await page.click('[data-view="connector-form"] [data-action="submit"]');
  await page.waitForSelector(`${card}[data-status="needs_signin"] [data-action="signin"]`, WAIT);
});

test('the sign-in runs in a pop-up, and the page follows it through the events to signed in', async () => {
  const popup = nextPopup();
  await page.click(`${card} [data-action="signin"]`);
  const win = await popup;
  // The pop-up went through the fake's authorize page to the callback page,
  // which finished the sign-in with this browser's credentials.
  await win.waitForFunction(() => document.querySelector('#title')?.textContent?.startsWith('وارد شدی'), WAIT);
  assert.match(await win.$eval('#detail', (e) => e.textContent), new RegExp(NAME));
  assert.equal(await win.evaluate(() => window.opener), null, 'the sign-in page has no handle on the app');
  await page.bringToFront();
  await page.waitForSelector(`${card} [data-signin="signed_in"]`, WAIT);
  await page.waitForSelector(`${card}[data-status="ok"] [data-action="signout"]`, WAIT);
  const log = [];
  for (let l = await fake.send('log'); l !== 'end'; l = await fake.send('')) log.push(l);
  assert.ok(log.includes('POST /token'), log.join('\n'));
  await win.close();
  for (const lang of ['fa', 'en']) {
    if (lang === 'en') {
      await switchLanguage(page);
      await page.waitForFunction(() => document.documentElement.dir === 'ltr', WAIT);
    }
    await axeScan(page, `signed in ${lang}`);
    await shoot(page, shotsDir, `connector-signed-in-${lang}-1280`);
  }
  await switchLanguage(page);
  await page.waitForFunction(() => document.documentElement.dir === 'rtl', WAIT);
});

test('a sign-in whose code the server refuses ends as failed, with the reason on the page', async () => {
  assert.equal(await fake.send('fail-token'), 'ok');
  const popup = nextPopup();
  await page.click(`${card} [data-action="signin"]`);
  const win = await popup;
  await win.waitForFunction(() => document.querySelector('#title')?.textContent === 'ورود ناموفق بود', WAIT);
  await win.close();
  await page.bringToFront();
  await page.waitForSelector(`${card} [data-signin="failed"] .server-text`, WAIT);
  assert.notEqual((await page.$eval(`${card} [data-signin="failed"] .server-text`, (e) => e.textContent)).trim(), '');
  // The earlier sign-in still stands.
  const list = await call(server.url, 'GET', '/api/connectors');
  assert.equal(list.json.find((c) => c.name === NAME).state.oauth.signed_in, true);
});

test('signing out drops the sign-in, and the page says so', async () => {
  await page.click(`${card} [data-action="signout"]`);
  await page.waitForSelector(`${card} [data-signin="signed_out"]`, WAIT);
  await page.waitForSelector(`${card}[data-status="needs_signin"]`, WAIT);
});

test('where the browser cannot come back (as in the desktop window), the landed-on address is pasted', async () => {
  // No window this time: the page's own window.open is caught, and the
  // owner's browser is played by this test.
  await page.evaluate(() => {
    window.open = (url) => {
      window.__opened = String(url ?? '');
      return null;
    };
  });
  await page.click(`${card} [data-action="signin"]`);
  await page.waitForFunction(() => (window.__opened ?? '').startsWith('http'), WAIT);
  const authorize = await page.evaluate(() => window.__opened);
  const res = await fetch(authorize, { redirect: 'manual' });
  assert.equal(res.status, 302);
  const landed = res.headers.get('location');
  await page.waitForSelector(`${card} details summary`, WAIT);
  await page.click(`${card} details summary`);
  await page.type(`#paste-${NAME}`, landed);
  await page.click(`${card} details button[type="submit"]`);
  await page.waitForSelector(`${card} [data-signin="signed_in"]`, WAIT);
  await page.waitForSelector(`${card}[data-status="ok"]`, WAIT);
  // The same address again is refused: that sign-in was used.
  await page.click(`${card} [data-action="signin"]`);
  await page.waitForSelector(`${card} details`, WAIT);
  if (!(await page.$eval(`${card} details`, (d) => d.open))) await page.click(`${card} details summary`);
  await page.$eval(`#paste-${NAME}`, (e) => (e.value = ''));
  await page.type(`#paste-${NAME}`, landed);
  await page.click(`${card} details button[type="submit"]`);
  await page.waitForSelector(`${card} details .field-error`, WAIT);
  assert.match(await page.$eval(`${card} details .field-error`, (e) => e.textContent), /start it again/);
  await page.close();
});

test('no Content-Security-Policy violation on the app page', () => {
  assert.deepEqual(csp, []);
});
