// The web UI in Debian's chromium against a real orim-agent serve: local
// trust, the first password, live events, a server restart under the page,
// then a server that trusts no local caller: sign-in (wrong, then right),
// sign-out and a revoked session. Screenshots of the main views in both
// languages at phone and desktop widths, an accessibility scan of each, and
// no Content-Security-Policy violation anywhere.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { execFileSync } from 'node:child_process';
import { agentBin, browserTools, call, chromium, launch, makeWorld, shotsDir, startRelay, startServer, switchLanguage } from './harness.mjs';
import { axeScan } from './pages.mjs';

const puppeteer = await browserTools();

const PASSWORD = 'a long test password';
const WAIT = { timeout: 60_000 };
const VIEWS = [
  { route: 'home', hash: '#/', ready: '[data-view="checklist"] li' },
  { route: 'system', hash: '#/system', ready: '[data-view="monitor"] svg.chart' },
  { route: 'access', hash: '#/access', ready: '#access-domain' },
  { route: 'security', hash: '#/security', ready: '#new-password' },
];

let world;
let relay;
let server;
let browser;
const cspViolations = [];

before(async () => {
  world = makeWorld();
  relay = await startRelay();
  server = await startServer(world);
  relay.point(server.port);
  fs.mkdirSync(shotsDir, { recursive: true });
  browser = await launch(puppeteer, world);
});

after(async () => {
  await browser?.close();
  await server?.stop().catch(() => {});
  await relay?.close();
  world?.cleanup();
});

async function newPage(context = browser.defaultBrowserContext()) {
  const page = await context.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  // Every CSP violation of the page is kept (the listener is installed by
  // the DevTools protocol, outside the page's own policy).
  await page.exposeFunction('__reportCSP', (v) => cspViolations.push(v));
  await page.evaluateOnNewDocument(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__reportCSP(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
    });
  });
  page.on('console', (m) => {
    if (/Content Security Policy/i.test(m.text())) cspViolations.push(m.text());
  });
  return page;
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent ?? '');

async function visit(page, view) {
  await page.evaluate((h) => (location.hash = h), view.hash);
  await page.waitForSelector(`main[data-route="${view.route}"] ${view.ready}`, WAIT);
}


async function shoot(page, name) {
  await page.evaluate(() => document.fonts.ready);
  // A whole-page shot of a right-to-left page that fits the screen comes out
  // shifted sideways; such a page is shot as the screen shows it.
  const taller = await page.evaluate(() => document.documentElement.scrollHeight > innerHeight);
  await page.screenshot({ path: path.join(shotsDir, `${name}.png`), fullPage: taller });
}

let page;

test('the app opens under local trust: Persian, right to left, no sign-in page', async () => {
  page = await newPage();
  await page.goto(relay.url + '/', { waitUntil: 'domcontentloaded' });
  await page.waitForSelector('main[data-route="home"] [data-view="engine"]', WAIT);
  assert.equal(await page.$('#signin-password'), null);
  assert.deepEqual(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]), ['fa', 'rtl']);
  assert.equal(await page.$('[data-action="signout"]'), null, 'a local caller has no session to end');
  // The engine card: found (the fake engine), its version in Persian digits.
  assert.match(await text(page, '[data-view="engine"]'), /۲\.۱\.۳۵۸/);
});

test('every main view in both languages at 360 and 1280 pixels, with no serious accessibility fault', async () => {
  for (const lang of ['fa', 'en']) {
    if (lang === 'en') {
      await switchLanguage(page);
      await page.waitForFunction(() => document.documentElement.dir === 'ltr', WAIT);
    }
    for (const view of VIEWS) {
      await visit(page, view);
      await axeScan(page, `${view.route} ${lang}`);
      for (const width of [1280, 360]) {
        await page.setViewport({ width, height: width === 360 ? 740 : 900 });
        await shoot(page, `${view.route}-${lang}-${width}`);
        // Nothing wider than the screen: no sideways scrolling on a phone.
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.ok(overflow <= 0, `${view.route} ${lang} ${width}: ${overflow}px wider than the screen`);
      }
      await page.setViewport({ width: 1280, height: 900 });
    }
  }
  // English is remembered across a reload, and Persian comes back the same way.
  await page.reload({ waitUntil: 'domcontentloaded' });
  await page.waitForSelector('main[data-route]', WAIT);
  assert.deepEqual(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]), ['en', 'ltr']);
  await switchLanguage(page);
  await page.waitForFunction(() => document.documentElement.lang === 'fa', WAIT);
});

test('the views are usable by keyboard alone: Tab reaches the navigation with a visible focus', async () => {
  await visit(page, VIEWS[0]);
  await page.evaluate(() => document.activeElement?.blur());
  let reached = null;
  for (let i = 0; i < 40 && !reached; i++) {
    await page.keyboard.press('Tab');
    reached = await page.evaluate(() => {
      const a = document.activeElement;
      if (!a?.matches('nav a[href="#/system"]')) return null;
      return getComputedStyle(a).outlineStyle;
    });
  }
  assert.ok(reached && reached !== 'none', 'the System link gets a visible focus by Tab');
  await page.keyboard.press('Enter');
  await page.waitForSelector('main[data-route="system"]', WAIT);
});

test('the engine check and the update check answer in their cards', async () => {
  await visit(page, VIEWS[0]);
  await page.click('[data-view="engine"] button');
  await page.waitForSelector('[data-view="engine"] .result', WAIT);
  assert.match(await text(page, '[data-view="engine"] .result'), /نتیجه/);
  await visit(page, VIEWS[1]);
  await page.click('[data-view="update"] button');
  // No release service is reachable from a test: the failed check is shown.
  await page.waitForSelector('[data-view="update"] .notice.warn', WAIT);
  assert.match(await text(page, '[data-view="update"]'), /آخرین بررسی/);
});

test('a store event reaches the page without a reload', async () => {
  await visit(page, VIEWS[0]);
  assert.equal(await page.$eval('[data-step="bridges"]', (e) => e.dataset.state), 'todo');
  const r = await call(server.url, 'POST', '/api/setup/progress', { step: 'bridges' });
  assert.equal(r.status, 200, r.text);
  await page.waitForSelector('[data-step="bridges"][data-state="skipped"]', WAIT);
});

test("Home is today: the missing sign-in is a problem with its one button, and the set-up steps show the server's state", async () => {
  await visit(page, VIEWS[0]);
  // The fake engine is found; the agent has no Orim account; nothing waits or runs.
  await page.waitForSelector('[data-view="problems"] [data-problem="signin"]', WAIT);
  assert.equal(await page.$('[data-problem="engine"]'), null);
  assert.match(await text(page, '[data-problem="signin"]'), /حساب اوریم/);
  const states = await page.$$eval('[data-view="checklist"] li', (els) => els.map((e) => [e.dataset.step, e.dataset.state, e.querySelector('a').getAttribute('href')]));
  assert.deepEqual(states.slice(0, 2), [['engine', 'done', '#/settings'], ['account', 'todo', '#/account']]);
  for (const v of ['waiting', 'running', 'chats']) assert.ok(await page.$(`[data-view="${v}"] h2`), v);
  // No command line where a view does it (the doctor's own detail is the server's text).
  assert.doesNotMatch(await text(page, '[data-view="problems"]'), /orim-agent/);
  assert.doesNotMatch(await page.$eval('main', (m) => [...m.querySelectorAll('.card')].filter((c) => !c.matches('.wide')).map((c) => c.textContent).join(' ')), /orim-agent login/);
  await page.click('[data-problem="signin"] [data-mend]');
  await page.waitForSelector('main[data-route="account"]', WAIT);
});

test('a chat message that cannot start says why in the thread, with the button that mends it, and is shown queued', async () => {
  await page.evaluate(() => (location.hash = '#/chat'));
  await page.waitForSelector('[data-view="chat"][data-ready]', WAIT);
  await page.type('[data-view="chat"] textarea', 'سلام');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-working] [data-wait="signin"] a[href="#/account"]', WAIT);
  assert.match(await text(page, '[data-wait="signin"]'), /در انتظار/);
  // Nothing runs: no "working" line; the owner's message waits in the queue.
  assert.equal(await page.$('[data-working] .spinner'), null);
  await page.waitForFunction(() => [...document.querySelectorAll('[data-role="user"]')].some((m) => m.querySelector('.badge')?.textContent === 'در صف'), WAIT);
  await shoot(page, 'chat-blocked-fa-1280');
  await page.click('[data-action="stop"]');
  await page.waitForFunction(() => !document.querySelector('[data-wait]'), WAIT);
  // The stop's toast goes before the next test reads the band.
  await page.waitForFunction(() => !document.querySelector('.toast'), WAIT);
});

test('a 422 answer is shown beside its field', async () => {
  await visit(page, VIEWS[2]);
  await page.click('[data-view="access"] button:not(.primary)');
  await page.waitForSelector('#access-domain[aria-invalid="true"] ~ .field-error', WAIT);
  assert.match(await text(page, '.field-error'), /enter a domain/);
});

test('the remote-access form: a refused field is marked beside itself; a domain check lists its three checks', async () => {
  await visit(page, VIEWS[2]);
  await page.$eval('#access-domain', (e) => (e.value = ''));
  await page.type('#access-domain', 'agent.does-not-resolve.invalid');
  await page.type('#access-email', 'not-an-email');
  await page.click('[data-view="access"] button.primary');
  await page.waitForSelector('#access-email[aria-invalid="true"]', WAIT);
  assert.match(await page.$eval('#access-email', (e) => e.parentElement.textContent), /not a valid email address/);
  assert.equal(await page.$('#access-domain[aria-invalid="true"]'), null, 'only the refused field is marked');
  await page.click('[data-view="access"] button:not(.primary)');
  await page.waitForSelector('[data-view="domain-check"] .checks li:nth-child(3)', WAIT);
  const levels = await page.$$eval('[data-view="domain-check"] .checks li', (l) => l.map((e) => e.className));
  assert.equal(levels[0], 'level-fail', 'the name does not resolve');
  assert.match(await text(page, '[data-view="domain-check"]'), /agent\.does-not-resolve\.invalid/);
});

test('the dark theme follows the system, with no serious accessibility fault', async () => {
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  for (const view of [VIEWS[0], VIEWS[1]]) {
    await visit(page, view);
    await axeScan(page, `${view.route} dark`);
    await shoot(page, `${view.route}-fa-dark-1280`);
  }
  const bg = await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
  assert.equal(bg, 'rgb(16, 20, 26)');
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
});

test('the server restarted under the page: the page says so, reconnects and catches up', async () => {
  await visit(page, VIEWS[0]);
  relay.cut();
  await page.waitForSelector('[data-bar="live"]', WAIT);
  await server.stop();
  server = await startServer(world);
  // A change made while the page could not hear of it.
  const r = await call(server.url, 'POST', '/api/setup/progress', { step: 'remote' });
  assert.equal(r.status, 200, r.text);
  relay.point(server.port);
  relay.reopen();
  await page.waitForSelector('[data-step="remote"][data-state="skipped"]', WAIT);
  await page.waitForFunction(() => !document.querySelector('[data-bar]'), WAIT);
});

test('the first password is set from the Security view', async () => {
  await visit(page, VIEWS[3]);
  await page.type('#new-password', PASSWORD);
  await page.type('#repeat-password', PASSWORD);
  await page.click('[data-view="password"] button[type="submit"]');
  await page.waitForSelector('.toast', WAIT);
  assert.match(await text(page, '.toasts'), /گذرواژه تغییر کرد/);
});

let remote;

test('a caller without local trust meets the sign-in page; a wrong password is refused, the right one opens the app', async () => {
  await page.close();
  await server.stop();
  // Any trusted proxy turns local trust off: every caller needs a session.
  server = await startServer(world, { ORIM_AGENT_TRUSTED_PROXY: '192.0.2.1' });
  relay.point(server.port);
  const context = await browser.createBrowserContext();
  remote = await newPage(context);
  await remote.goto(relay.url + '/', { waitUntil: 'domcontentloaded' });
  await remote.waitForSelector('#signin-password', WAIT);
  await axeScan(remote, 'sign-in');
  await shoot(remote, 'signin-fa-1280');
  await remote.setViewport({ width: 360, height: 740 });
  await shoot(remote, 'signin-fa-360');
  await remote.setViewport({ width: 1280, height: 900 });
  await remote.type('#signin-password', 'not the password');
  await remote.keyboard.press('Enter');
  await remote.waitForSelector('.signin .notice.error', WAIT);
  assert.match(await text(remote, '.signin .notice.error'), /گذرواژه درست نیست/);
  await remote.$eval('#signin-password', (e) => (e.value = ''));
  await remote.type('#signin-password', PASSWORD);
  await remote.keyboard.press('Enter');
  await remote.waitForSelector('main[data-route="home"] [data-view="engine"]', WAIT);
  await remote.waitForSelector('[data-action="signout"]', WAIT);
  // The session list marks this browser's own session.
  await visit(remote, VIEWS[3]);
  await remote.waitForSelector('[data-view="sessions"] li .badge', WAIT);
  assert.match(await text(remote, '[data-view="sessions"]'), /همین مرورگر/);
  await shoot(remote, 'security-session-fa-1280');
});

test('a re-auth-level change asks for the password again once the recent window has closed, then goes through', async () => {
  // The window of every session closes (as it does ten minutes after a sign-in).
  execFileSync('sqlite3', [path.join(world.data, 'orim-agent.db'), 'update sessions set reauth_until = 0']);
  await visit(remote, VIEWS[2]);
  await remote.click('#access-staging');
  await remote.click('[data-view="access"] button.primary');
  await remote.waitForSelector('dialog[open] #reauth-password', WAIT);
  await axeScan(remote, 're-auth dialog');
  await shoot(remote, 'reauth-fa-1280');
  await remote.type('#reauth-password', 'not the password');
  await remote.keyboard.press('Enter');
  await remote.waitForSelector('dialog[open] .field-error', WAIT);
  await remote.$eval('#reauth-password', (e) => (e.value = ''));
  await remote.type('#reauth-password', PASSWORD);
  await remote.keyboard.press('Enter');
  await remote.waitForFunction(() => !document.querySelector('dialog[open]'), WAIT);
  await remote.waitForFunction(() => /ذخیره شد/.test(document.querySelector('.toasts')?.textContent ?? ''), WAIT);
  assert.equal(JSON.parse(fs.readFileSync(path.join(world.data, 'access.json'), 'utf8')).staging, true);
});

test('sign-out returns to the sign-in page, and a reload stays there', async () => {
  // Sign-out is in the options menu.
  await remote.click('[data-action="menu"]');
  await remote.click('[data-action="signout"]');
  await remote.waitForSelector('#signin-password', WAIT);
  await remote.reload({ waitUntil: 'domcontentloaded' });
  await remote.waitForSelector('#signin-password', WAIT);
});

test('a session revoked elsewhere sends the page to the sign-in page', async () => {
  await remote.type('#signin-password', PASSWORD);
  await remote.keyboard.press('Enter');
  await remote.waitForSelector('[data-action="signout"]', WAIT);
  // The live connection is open before the session goes.
  await remote.waitForFunction(() => !document.querySelector('[data-bar]'), WAIT);
  const login = await call(server.url, 'POST', '/api/login', { password: PASSWORD });
  assert.equal(login.status, 200, login.text);
  const cookie = login.setCookie.map((c) => c.split(';')[0]).find((c) => c.startsWith('orim_agent_session='));
  // Every session but the test's own: the page's among them.
  const del = await call(server.url, 'DELETE', '/api/sessions', undefined, cookie);
  assert.equal(del.status, 200, del.text);
  await remote.waitForSelector('#signin-password', WAIT);
});

test('a server in safe mode refuses a change, and the page shows the read-only banner', async () => {
  await remote.close();
  await server.stop();
  server = await startServer(world, { ORIM_AGENT_SAFE_MODE: '1' });
  relay.point(server.port);
  const p = await newPage();
  await p.goto(relay.url + '/', { waitUntil: 'domcontentloaded' });
  await p.waitForSelector('main[data-route="home"] [data-step="remote"] [data-action="skip"]', WAIT);
  assert.equal(await p.$('[data-bar="safe"]'), null);
  const before = await p.$eval('[data-step="remote"]', (e) => e.dataset.state);
  await p.click('[data-step="remote"] [data-action="skip"]');
  await p.waitForSelector('[data-bar="safe"]', WAIT);
  // The refused change is not shown as made.
  assert.equal(await p.$eval('[data-step="remote"]', (e) => e.dataset.state), before);
  await shoot(p, 'safe-fa-1280');
  await p.close();
});

// A world of its own, whose agent is not signed in and whose owner has not
// been through the first-run guide yet.
async function firstRunWorld() {
  const w = makeWorld();
  w.firstRun = true;
  const srv = await startServer(w);
  return { w, srv, async close() { await srv.stop(); w.cleanup(); } };
}
const guide = 'dialog[data-view="first-run"][open]';
const firstRunKept = async (url) => 'firstrun' in ((await call(url, 'GET', '/api/setup/state')).json?.steps ?? {});

test('the first run: the guide opens while the agent is not signed in and walks engine, account, password and bridges; finishing it is kept', async () => {
  const fr = await firstRunWorld();
  const p = await newPage();
  try {
    await p.goto(fr.srv.url + '/', { waitUntil: 'domcontentloaded' });
    await p.waitForSelector(guide, WAIT);
    assert.deepEqual(await p.$$eval(`${guide} .progress li`, (l) => l.map((e) => e.dataset.step)), ['engine', 'account', 'password', 'bridges']);
    const walked = [];
    for (;;) {
      const s = await p.$eval(`${guide} section.step`, (e) => ({ step: e.dataset.step, state: e.dataset.state, go: e.querySelector('[data-action="go"]')?.getAttribute('href') ?? null }));
      walked.push(s);
      if (s.step === 'engine') await shoot(p, 'first-run-fa-1280');
      if (await p.$(`${guide} [data-action="finish"]`)) break;
      await p.click(`${guide} [data-action="next"]`);
      await p.waitForFunction((g, was) => document.querySelector(`${g} section.step`)?.dataset.step !== was, WAIT, guide, s.step);
    }
    // As the server tells it: the fake engine is found and the owner's
    // account exists; the rest is still to do, each with the view that does it.
    assert.deepEqual(walked, [
      { step: 'engine', state: 'done', go: null },
      { step: 'account', state: 'todo', go: '#/account' },
      { step: 'password', state: 'done', go: null },
      { step: 'bridges', state: 'todo', go: '#/bridges' },
    ]);
    assert.equal(await firstRunKept(fr.srv.url), false);
    await p.click(`${guide} [data-action="finish"]`);
    await p.waitForFunction((g) => !document.querySelector(g), WAIT, guide);
    assert.equal(await firstRunKept(fr.srv.url), true);
  } finally {
    await p.close();
    await fr.close();
  }
});

test('the first run: skipping the guide is kept on the server, so neither a reload nor another browser shows it again', async () => {
  const fr = await firstRunWorld();
  const p = await newPage();
  const context = await browser.createBrowserContext();
  try {
    await p.goto(fr.srv.url + '/', { waitUntil: 'domcontentloaded' });
    await p.waitForSelector(guide, WAIT);
    await p.click(`${guide} [data-action="skip-all"]`);
    await p.waitForFunction((g) => !document.querySelector(g), WAIT, guide);
    for (const q of [p, await newPage(context)]) {
      if (q === p) await q.reload({ waitUntil: 'domcontentloaded' });
      else await q.goto(fr.srv.url + '/', { waitUntil: 'domcontentloaded' });
      // Home has read the status and the set-up steps by the time the checklist shows.
      await q.waitForSelector('[data-view="checklist"] [data-step="account"][data-state="todo"]', WAIT);
      assert.equal(await q.$('dialog[data-view="first-run"]'), null);
    }
  } finally {
    await context.close();
    await p.close();
    await fr.close();
  }
});

test('a view whose code fails to load says so with a retry, shows a pending line meanwhile, and takes the focus to its heading once shown', async () => {
  const p = await newPage();
  // The tasks view's code: refused once, then held back until the test lets it through.
  let refuse = true;
  let release;
  const held = new Promise((r) => (release = r));
  await p.setRequestInterception(true);
  p.on('request', (req) => {
    if (!/\/assets\/Tasks-[^/]*\.js$/.test(new URL(req.url()).pathname)) return void req.continue();
    if (refuse) {
      refuse = false;
      return void req.abort('connectionfailed');
    }
    void held.then(() => req.continue());
  });
  try {
    await p.goto(server.url + '/', { waitUntil: 'domcontentloaded' });
    await p.waitForSelector('main[data-route="home"] h1', WAIT);
    await p.evaluate(() => (location.hash = '#/tasks'));
    await p.waitForSelector('main[data-route="tasks"] [data-view="lazy-failed"] [data-action="retry"]', WAIT);
    await shoot(p, 'lazy-failed-fa-1280');
    await p.click('[data-view="lazy-failed"] [data-action="retry"]');
    await p.waitForSelector('main[data-route="tasks"] [data-view="lazy-pending"][aria-busy="true"]', WAIT);
    release();
    await p.waitForSelector('main[data-route="tasks"] h1', WAIT);
    await p.waitForFunction(() => document.activeElement === document.querySelector('main h1'), WAIT);
    assert.equal(await p.$('[data-view="lazy-failed"], [data-view="lazy-pending"]'), null);
  } finally {
    await p.close();
  }
});

test('the offline banner leaves the chat\'s composer in view, at 1280 and 390 pixels', async () => {
  const p = await newPage();
  try {
    await p.goto(relay.url + '/#/chat', { waitUntil: 'domcontentloaded' });
    await p.waitForSelector('[data-view="chat"][data-ready] textarea', WAIT);
    relay.cut();
    await p.waitForSelector('[data-bar="live"]', WAIT);
    for (const size of [{ width: 1280, height: 900 }, { width: 390, height: 844 }]) {
      await p.setViewport(size);
      // The layout follows the banner's height once it has been measured.
      await p.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue('--chrome-top') !== '', WAIT);
      const fit = await p.evaluate(() => {
        const send = document.querySelector('[data-view="chat"] textarea').getBoundingClientRect();
        const bar = document.querySelector('nav.bottom');
        const floor = bar && bar.getClientRects().length ? bar.getBoundingClientRect().top : innerHeight;
        return { bottom: Math.round(send.bottom), floor: Math.round(floor), scrolled: Math.round(scrollY) };
      });
      assert.ok(fit.bottom <= fit.floor && fit.scrolled === 0, `composer in view at ${size.width}: ${JSON.stringify(fit)}`);
    }
    await shoot(p, 'chat-offline-fa-390');
  } finally {
    relay.reopen();
    await p.close();
  }
});

test('no Content-Security-Policy violation on any page', () => {
  assert.deepEqual(cspViolations, []);
});
