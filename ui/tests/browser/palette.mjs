// The palette in Debian's chromium against a real orim-agent serve: opened
// with Ctrl+K and with "/" (but not by a "/" typed into a field), a Persian
// query spelt with Arabic letters or without its joiner finds a seeded
// message and a wiki page, the arrows move through the results and Enter
// opens the message in its chat, marked; a view found by its name; no
// accessibility fault while it is open; screenshots in both languages at
// 1366 and 390 pixels.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { browserTools, call, closeChat, openChat, shotsDir, switchLanguage } from './harness.mjs';
import { axeScan, shoot } from './pages.mjs';

const puppeteer = await browserTools();
const WAIT = { timeout: 60_000 };
let ctx;
let page;
const seen = { csp: [], dialogs: [] };

before(async () => {
  ctx = await openChat(puppeteer, seen, { wiki: true });
  page = ctx.page;
  const url = ctx.server.url;
  assert.equal((await call(url, 'POST', '/api/chat', { text: 'کتاب‌خانهٔ شهر را پیدا کن' })).status < 300, true);
  const saved = await call(url, 'PUT', '/api/wiki/page?path=Brain%2Fbooks.md', { content: '# کتاب‌ها\n\nفهرست کتاب‌های خوانده.\n', sha: null });
  assert.ok(saved.status < 300, saved.text);
});

after(async () => closeChat(ctx ?? {}));

const dialogOpen = () => page.evaluate(() => document.querySelector('dialog[data-dialog="palette"]')?.open === true);
async function close() {
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('dialog[data-dialog="palette"]')?.open, WAIT);
}
async function typeQuery(q) {
  await page.evaluate(() => {
    const i = document.querySelector('dialog[data-dialog="palette"] input');
    i.value = '';
    i.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await page.type('dialog[data-dialog="palette"] input', q);
}
// The groups shown, as {group: [keys]}.
const shown = () =>
  page.evaluate(() =>
    Object.fromEntries([...document.querySelectorAll('#palette-list [role="group"]')].map((g) => [g.dataset.group, [...g.querySelectorAll('[role="option"]')].map((o) => o.dataset.key)])),
  );

test('Ctrl+K and "/" open it, a "/" typed into the composer does not, Escape closes it and gives the focus back', async () => {
  await page.focus('main h1');
  await page.keyboard.down('Control');
  await page.keyboard.press('KeyK');
  await page.keyboard.up('Control');
  await page.waitForSelector('dialog[data-dialog="palette"][open]', WAIT);
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'combobox');
  await close();
  assert.equal(await page.evaluate(() => document.activeElement?.tagName), 'H1');
  await page.keyboard.press('/');
  await page.waitForSelector('dialog[data-dialog="palette"][open]', WAIT);
  await close();
  await page.focus('textarea');
  await page.keyboard.press('/');
  assert.equal(await dialogOpen(), false);
  assert.ok((await page.$eval('textarea', (t) => t.value)).endsWith('/'));
  await page.$eval('textarea', (t) => (t.value = ''));
});

test('a query spelt «كتاب» or without its joiner finds the message and the wiki page, with the words marked', async () => {
  await page.focus('main h1');
  await page.keyboard.press('/');
  for (const q of ['كتاب', 'کتابخانه']) {
    await typeQuery(q);
    await page.waitForFunction(() => document.querySelector('#palette-list [data-group="message"] [role="option"]'), WAIT);
    const g = await shown();
    assert.ok(g.message?.length >= 1, `${q}: ${JSON.stringify(g)}`);
    if (q === 'كتاب') {
      await page.waitForFunction(() => document.querySelector('#palette-list [data-group="wiki"]'), WAIT);
      assert.ok(await page.$('#palette-list [data-group="message"] mark'));
    }
  }
  await axeScan(page, 'the open palette', 'dialog[data-dialog="palette"]');
  for (const [lang, size] of [['fa', [1366, 768]], ['fa', [390, 844]]]) {
    await page.setViewport({ width: size[0], height: size[1] });
    await shoot(page, shotsDir, `palette-${lang}-${size[0]}`, { screen: true });
  }
  await page.setViewport({ width: 1280, height: 900 });
});

test('the arrows move the choice and Enter opens the message in its chat, marked', async () => {
  await typeQuery('كتاب');
  await page.waitForFunction(() => document.querySelector('#palette-list [data-group="message"] [role="option"]'), WAIT);
  const first = await page.$eval('[role="combobox"]', (i) => i.getAttribute('aria-activedescendant'));
  await page.keyboard.press('ArrowDown');
  const second = await page.$eval('[role="combobox"]', (i) => i.getAttribute('aria-activedescendant'));
  assert.notEqual(first, second);
  // To the message: up until the chosen option is one.
  for (let i = 0; i < 20; i++) {
    const kind = await page.evaluate(() => document.querySelector('[role="option"][aria-selected="true"]')?.dataset.key ?? '');
    if (kind.startsWith('message:')) break;
    await page.keyboard.press('ArrowUp');
  }
  const key = await page.evaluate(() => document.querySelector('[role="option"][aria-selected="true"]').dataset.key);
  await page.keyboard.press('Enter');
  const id = key.split(':')[1];
  await page.waitForSelector(`[data-message="${id}"][data-found]`, WAIT);
  assert.match(await page.evaluate(() => location.hash), new RegExp(`^#/chat\\?message=${id}$`));
  assert.equal(await dialogOpen(), false);
});

test('a view and an action found by name, in English too', async () => {
  await page.focus('main h1');
  await page.keyboard.press('/');
  await typeQuery('تنظيمات پراك');
  await page.waitForSelector('[data-key="a:proxy"]', WAIT);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => location.hash === '#/settings?section=network', WAIT);
  await switchLanguage(page);
  await page.keyboard.press('/');
  await typeQuery('new sub');
  await page.waitForSelector('[data-key="a:new-agent"]', WAIT);
  await axeScan(page, 'the open palette in English', 'dialog[data-dialog="palette"]');
  for (const size of [[1366, 768], [390, 844]]) {
    await page.setViewport({ width: size[0], height: size[1] });
    await shoot(page, shotsDir, `palette-en-${size[0]}`, { screen: true });
  }
  await page.keyboard.press('Enter');
  await page.waitForSelector('#new-agent-title', WAIT);
  assert.deepEqual(seen.csp, []);
});
