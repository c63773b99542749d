// The app's shell in Debian's chromium against a real orim-agent serve: the
// side bar on the inline-start side with its groups and icons, collapsed and
// remembered; the phone's bottom bar and its sheet; the options menu with
// the language and the theme (remembered, following the system); and the
// toasts' band, which never lies over a control: Save and Send take their
// clicks while an error toast shows. Screenshots at 1366 and 390 pixels, in
// both languages and both themes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { browserTools, call, launch, makeWorld, seedAccount, setScenario, shotsDir, startServer, switchLanguage, watchPage } from './harness.mjs';
import { axeScan, shoot } from './pages.mjs';

const puppeteer = await browserTools();
const WAIT = { timeout: 60_000 };
const DESK = { width: 1366, height: 768 };
const PHONE = { width: 390, height: 844 };
const SCREEN = { screen: true };

let world;
let server;
let browser;
let page;
const seen = { csp: [], dialogs: [] };

before(async () => {
  world = makeWorld();
  seedAccount(world);
  server = await startServer(world);
  fs.mkdirSync(shotsDir, { recursive: true });
  browser = await launch(puppeteer, world);
  page = await watchPage(browser, seen, DESK.width, DESK.height);
  await page.goto(server.url + '/', { waitUntil: 'domcontentloaded' });
  await page.waitForSelector('main[data-route="home"]', WAIT);
});

after(async () => {
  await browser?.close();
  await server?.stop().catch(() => {});
  world?.cleanup();
});

// The boxes of what is shown: the side bar, the bottom bar, the sheet.
const boxes = () =>
  page.evaluate(() => {
    const box = (sel) => {
      const e = document.querySelector(sel);
      if (!e || e.getClientRects().length === 0) return null;
      const r = e.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
    };
    return { side: box('aside.side'), bottom: box('nav.bottom'), vw: innerWidth, vh: innerHeight };
  });

async function visit(hash, ready) {
  await page.evaluate((h) => (location.hash = h), hash);
  await page.waitForSelector(ready, WAIT);
}

test('at 1366 pixels the side bar stands on the inline-start side, grouped, an icon on every entry, and no bottom bar', async () => {
  for (const lang of ['fa', 'en']) {
    if (lang === 'en') await switchLanguage(page);
    await page.waitForFunction((l) => document.documentElement.lang === l, WAIT, lang);
    const b = await boxes();
    assert.ok(b.side, 'the side bar shows');
    assert.equal(b.bottom, null, 'no bottom bar on a wide screen');
    if (lang === 'fa') assert.equal(Math.round(b.side.right), b.vw, 'on the right in Persian');
    else assert.equal(Math.round(b.side.left), 0, 'on the left in English');
    const entries = await page.$$eval('aside.side nav a', (l) => l.map((a) => [a.textContent.trim(), Boolean(a.querySelector('svg, .initial'))]));
    assert.ok(entries.length >= 19, `every view is listed (${entries.length})`);
    assert.deepEqual(entries.filter(([, icon]) => !icon), [], 'an icon on every entry');
    const names = entries.map(([n]) => n.replace(/[\d۰-۹]+$/, ''));
    assert.deepEqual(names.filter((n, i) => names.indexOf(n) !== i), [], 'no two entries of one name');
    // The chat comes before the groups, and the groups in their order.
    const heads = await page.$$eval('aside.side h2.group', (l) => l.map((h) => h.textContent.trim()));
    assert.deepEqual(heads, lang === 'fa' ? ['کار', 'دانش', 'ارتباط‌ها', 'مدیریت'] : ['Work', 'Knowledge', 'Connections', 'Administration']);
    // The language and theme are in the menu, not in a header button.
    assert.equal(await page.$('button.lang'), null);
    await axeScan(page, `side bar ${lang}`);
    await shoot(page, shotsDir, `shell-home-${lang}-light-1366`, SCREEN);
  }
  await switchLanguage(page);
  await page.waitForFunction(() => document.documentElement.lang === 'fa', WAIT);
});

test("a sub-agent's chat is listed under the chat with the count of its unread replies, which opening it clears", async () => {
  const made = await call(server.url, 'POST', '/api/agents', { name: 'Ann', goal: 'write the weekly report', handle: 'ann' });
  assert.equal(made.status, 200, made.text);
  const entry = 'aside.side [data-nav="agents"] a[data-agent="ann"]';
  await page.waitForSelector(entry, WAIT);
  assert.equal(await page.$(`${entry} [data-field="unread"]`), null, 'nothing unread yet');
  setScenario(world, [[{ text: 'the report is ready' }, { result: {} }]]);
  const sent = await call(server.url, 'POST', '/api/agents/ann/chat', { text: 'write it' });
  assert.equal(sent.status < 300, true, sent.text);
  await page.waitForFunction((sel) => document.querySelector(`${sel} [data-field="unread"]`)?.textContent.includes('۱'), WAIT, entry);
  // Under the chat, before the groups.
  const order = await page.$$eval('aside.side nav a', (l) => l.map((a) => a.getAttribute('href')));
  assert.ok(order.indexOf('#/chat') < order.indexOf('#/agents/ann') && order.indexOf('#/agents/ann') < order.indexOf('#/tasks'), order.join(' '));
  await page.click(entry);
  await page.waitForSelector('main[data-route="agents"] [data-view="agent-chat"][data-ready]', WAIT);
  assert.equal(await page.$eval(entry, (a) => a.getAttribute('aria-current')), 'page');
  await page.waitForFunction((sel) => !document.querySelector(`${sel} [data-field="unread"]`), WAIT, entry);
  await visit('#/', 'main[data-route="home"]');
});

test('the side bar collapses to its icons, and stays so across a reload until it is opened again', async () => {
  await page.click('[data-action="collapse"]');
  await page.waitForFunction(() => document.querySelector('aside.side').getBoundingClientRect().width <= 72, WAIT);
  await page.reload({ waitUntil: 'domcontentloaded' });
  await page.waitForSelector('main[data-route="home"]', WAIT);
  const b = await boxes();
  assert.ok(b.side.width <= 72, `still narrow after a reload (${b.side.width}px)`);
  // Each entry keeps its name for a screen reader and a tooltip.
  const unnamed = await page.$$eval('aside.side nav a', (l) => l.filter((a) => !a.textContent.trim() || !a.title).length);
  assert.equal(unnamed, 0);
  await axeScan(page, 'narrow side bar');
  await shoot(page, shotsDir, 'shell-narrow-fa-light-1366');
  await page.click('[data-action="collapse"]');
  await page.waitForFunction(() => document.querySelector('aside.side').getBoundingClientRect().width > 200, WAIT);
  await page.reload({ waitUntil: 'domcontentloaded' });
  await page.waitForSelector('main[data-route="home"]', WAIT);
  assert.ok((await boxes()).side.width > 200, 'wide again after a reload');
});

test('at 390 pixels the bottom bar holds chat, inbox, tasks and more, at most 64 pixels high, and more opens every section', async () => {
  await page.setViewport(PHONE);
  for (const lang of ['fa', 'en']) {
    if (lang === 'en') await switchLanguage(page);
    await page.waitForFunction((l) => document.documentElement.lang === l, WAIT, lang);
    const b = await boxes();
    assert.equal(b.side, null, 'no side bar on a phone');
    assert.ok(b.bottom, 'the bottom bar shows');
    assert.ok(b.bottom.height <= 64, `the bottom bar is ${b.bottom.height}px high`);
    assert.equal(Math.round(b.bottom.bottom), b.vh, 'at the bottom of the screen');
    // Nothing else of the navigation takes any height.
    const navHeight = await page.evaluate(() =>
      [...document.querySelectorAll('nav, header, aside')].filter((e) => e.getClientRects().length > 0).reduce((h, e) => h + e.getBoundingClientRect().height, 0),
    );
    assert.ok(navHeight <= 64, `the navigation takes ${navHeight}px`);
    const quick = await page.$$eval('nav.bottom a', (l) => l.map((a) => a.getAttribute('href')));
    assert.deepEqual(quick, ['#/chat', '#/inbox', '#/tasks']);
    await shoot(page, shotsDir, `shell-home-${lang}-light-390`, SCREEN);
    await page.click('[data-action="nav-more"]');
    await page.waitForSelector('aside.side.sheet', WAIT);
    const sheet = await boxes();
    assert.ok(sheet.side.bottom <= sheet.bottom.top + 1, 'the sheet stands above the bottom bar');
    await axeScan(page, `sheet ${lang}`);
    await shoot(page, shotsDir, `shell-sheet-${lang}-light-390`, SCREEN);
    await page.click('aside.side a[href="#/settings"]');
    await page.waitForSelector('main[data-route="settings"]', WAIT);
    assert.equal(await page.$('aside.side.sheet'), null, 'choosing a view closes the sheet');
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 0, `${overflow}px wider than the screen`);
    await visit('#/', 'main[data-route="home"]');
  }
  await switchLanguage(page);
  await page.waitForFunction(() => document.documentElement.lang === 'fa', WAIT);
  await page.setViewport(DESK);
});

test('the theme: the system\'s by default, dark or light when chosen in the menu, and remembered', async () => {
  const bg = () => page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
  const dark = 'rgb(16, 20, 26)';
  const light = 'rgb(246, 247, 249)';
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  assert.equal(await bg(), light);
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark', WAIT);
  assert.equal(await bg(), dark, 'the system turned dark');
  // Light, chosen, holds against a dark system, also after a reload.
  await page.click('[data-action="menu"]');
  await page.click('[data-theme-choice="light"]');
  assert.equal(await bg(), light);
  await page.reload({ waitUntil: 'domcontentloaded' });
  await page.waitForSelector('main[data-route="home"]', WAIT);
  assert.equal(await bg(), light, 'the choice is remembered');
  await page.click('[data-action="menu"]');
  assert.equal(await page.$eval('[data-theme-choice="light"]', (b) => b.getAttribute('aria-pressed')), 'true');
  await page.click('[data-theme-choice="dark"]');
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  assert.equal(await bg(), dark, 'dark, chosen, holds against a light system');
  await shoot(page, shotsDir, 'shell-menu-fa-dark-1366', SCREEN);
  await page.keyboard.press('Escape');
  for (const lang of ['fa', 'en']) {
    if (lang === 'en') await switchLanguage(page);
    await page.waitForFunction((l) => document.documentElement.lang === l, WAIT, lang);
    for (const [hash, ready, name] of [['#/', 'main[data-route="home"]', 'home'], ['#/system', '[data-view="monitor"]', 'system'], ['#/settings', '.sections a', 'settings']]) {
      await visit(hash, ready);
      await axeScan(page, `${name} dark ${lang}`);
      for (const size of [DESK, PHONE]) {
        await page.setViewport(size);
        await shoot(page, shotsDir, `shell-${name}-${lang}-dark-${size.width}`, SCREEN);
      }
      await page.setViewport(DESK);
    }
  }
  await switchLanguage(page);
  await page.click('[data-action="menu"]');
  await page.click('[data-theme-choice="system"]');
  await page.keyboard.press('Escape');
  assert.equal(await bg(), light, 'back to the system, which is light');
});

// An error toast stays until it is closed; a refused save gives one, with a
// long text that wraps to two lines and shows the rest when asked.
async function errorToast() {
  const long = 'the settings store is busy: '.repeat(20);
  await page.setRequestInterception(true);
  const refuse = (req) => {
    if (req.isInterceptResolutionHandled()) return;
    if (req.method() === 'PATCH' && req.url().includes('/api/config/')) {
      void req.respond({ status: 500, contentType: 'application/json', body: JSON.stringify({ detail: long }) });
    } else void req.continue();
  };
  page.on('request', refuse);
  await visit('#/settings/engine', '#set-max_tasks');
  await page.$eval('#set-max_tasks', (e) => (e.value = ''));
  await page.type('#set-max_tasks', '4');
  await page.click('[data-section="engine"] button[type="submit"]');
  await page.waitForSelector('.toast[data-toast="error"]', WAIT);
  page.off('request', refuse);
  await page.setRequestInterception(false);
}

// What lies at a control's centre is the control itself, and the toasts'
// band lies beside it, not over it.
async function reachable(sel) {
  return page.$eval(sel, (e) => {
    e.scrollIntoView({ block: 'nearest' });
    const r = e.getBoundingClientRect();
    const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    const band = document.querySelector('[data-band="toasts"]').getBoundingClientRect();
    const over = band.bottom > r.top && band.top < r.bottom && band.right > r.left && band.left < r.right;
    return { hit: Boolean(at && e.contains(at)), over, at: at && !e.contains(at) ? `${at.tagName}.${at.className} ${Math.round(r.top)}..${Math.round(r.bottom)} of ${innerHeight}` : '' };
  });
}

test('a toast never lies over a control: Save and Send take their clicks while an error shows', async () => {
  for (const size of [DESK, PHONE]) {
    await page.setViewport(size);
    await errorToast();
    // The cut is known once the toast is laid out.
    await page.waitForSelector('.toast[data-toast="error"] button.more', WAIT);
    const toast = await page.$eval('.toast[data-toast="error"]', (e) => {
      const text = e.querySelector('.text');
      return Math.round(text.clientHeight / parseFloat(getComputedStyle(text).lineHeight));
    });
    assert.ok(toast <= 2, `a long toast is cut to two lines (${toast}), with a button that shows the rest`);
    await shoot(page, shotsDir, `shell-toast-fa-light-${size.width}`, SCREEN);
    // Save, with the error still there: the change is stored.
    assert.deepEqual(await reachable('[data-section="engine"] button[type="submit"]'), { hit: true, over: false, at: '' });
    await page.$eval('#set-max_tasks', (e) => (e.value = ''));
    const value = size === DESK ? '5' : '6';
    await page.type('#set-max_tasks', value);
    await page.click('[data-section="engine"] button[type="submit"]');
    await page.waitForFunction(async (v) => (await (await fetch('/api/settings')).json()).max_tasks === Number(v), WAIT, value);
    assert.ok(await page.$('.toast[data-toast="error"]'), 'the error stays until it is closed');
    // Send, with the error still there: the message goes out.
    setScenario(world, [[{ text: 'رسید' }, { result: {} }]]);
    await visit('#/chat', '[data-view="chat"][data-ready]');
    assert.ok(await page.$('.toast[data-toast="error"]'), 'the error is still shown on the chat');
    const said = `پیام ${size.width}`;
    await page.type('#composer-text', said);
    const send = '[data-view="chat"] form button[type="submit"]';
    assert.deepEqual(await reachable(send), { hit: true, over: false, at: '' });
    await page.click(send);
    await page.waitForFunction(
      (s) => [...document.querySelectorAll('[data-role="user"]')].some((e) => e.textContent.includes(s)),
      WAIT,
      said,
    );
    const chat = (await call(server.url, 'GET', '/api/chat?limit=20')).json;
    assert.ok(chat.messages.some((m) => m.role === 'user' && m.text === said), 'the server has the message');
    // The composer stays on the screen under the band.
    const composer = await page.$eval('#composer-text', (e) => e.getBoundingClientRect().bottom);
    assert.ok(composer <= size.height, `the composer ends at ${composer}px of ${size.height}`);
    await page.click('.toast[data-toast="error"] button[aria-label]');
    await page.waitForFunction(() => !document.querySelector('.toast'), WAIT);
  }
  await page.setViewport(DESK);
});

test('no Content-Security-Policy violation on any page', () => {
  assert.deepEqual(seen.csp, []);
});
