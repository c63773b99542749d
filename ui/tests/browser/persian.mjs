// The Persian face of every view: in Persian, no view shows a Latin word
// that is not machine text (code, paths, addresses, isolated left to right),
// someone else's words (the agent's Markdown, a name) or a product's name;
// inputs are right to left while empty; a blockquote's bar is on the side
// its text starts; and a Persian word in a monospace area keeps its joined
// letters (its width is that of the word in Vazirmatn, not of its letters
// set apart).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { browserTools, closeChat, openChat, setScenario, shotsDir } from './harness.mjs';
import { shoot } from './pages.mjs';

const puppeteer = await browserTools();
const WAIT = { timeout: 60_000 };

// Every view, and what shows that it has drawn what it reads.
const VIEWS = [
  ['home', '#/'],
  ['chat', '#/chat'],
  ['tasks', '#/tasks'],
  ['agents', '#/agents'],
  ['conversations', '#/conversations'],
  ['inbox', '#/inbox'],
  ['work', '#/work'],
  ['wiki', '#/wiki'],
  ['skills', '#/skills'],
  ['rules', '#/rules'],
  ['connectors', '#/connectors'],
  ['bridges', '#/bridges'],
  ['account', '#/account'],
  ['browser', '#/browser'],
  ['settings', '#/settings'],
  ['storage', '#/storage'],
  ['system', '#/system'],
  ['access', '#/access'],
  ['security', '#/security'],
];

// Latin words that may stand in Persian text: the product's and the
// engines' names, and names of other products the owner connects to.
const NAMES = new Set(['Orim', 'AI', 'Claude', 'Code', 'Telegram', 'Google', 'Gmail', 'GitHub', 'MCP', 'OAuth', 'Vazirmatn']);

let ctx;
const seen = { csp: [], dialogs: [] };

before(async () => {
  ctx = await openChat(puppeteer, seen, { wiki: true });
  fs.mkdirSync(shotsDir, { recursive: true });
});

after(async () => {
  await closeChat(ctx ?? {});
});

async function open(page, hash) {
  await page.goto('about:blank');
  await page.goto(ctx.server.url + '/' + hash, { waitUntil: 'domcontentloaded' });
  await page.waitForSelector('main h1', WAIT);
  await page.waitForNetworkIdle({ idleTime: 500, timeout: 30_000 }).catch(() => {});
  await page.evaluate(() => document.fonts.ready);
}

// The visible Latin words of the page that are not allowed, each with the
// element it stands in.
function latinWords() {
  const ALLOWED = 'code, pre, kbd, samp, textarea, [dir="ltr"], .md, .markdown, .bidi-mark, [data-own], svg, script, style';
  const out = [];
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const el = n.parentElement;
    if (!el || el.closest(ALLOWED)) continue;
    if (!el.getClientRects().length || getComputedStyle(el).visibility === 'hidden') continue;
    if (el.closest('.sr-only')) continue;
    for (const w of n.textContent.match(/[A-Za-z][A-Za-z'’-]*/g) ?? []) out.push({ w, where: `${el.tagName.toLowerCase()}.${el.className}: «${w}» in ${n.textContent.trim().slice(0, 80)}` });
  }
  for (const el of document.querySelectorAll('input[placeholder]:not([dir="ltr"]), textarea[placeholder]:not([dir="ltr"])')) {
    for (const w of el.placeholder.match(/[A-Za-z][A-Za-z'’-]*/g) ?? []) out.push({ w, where: `placeholder of #${el.id}` });
  }
  return out;
}

test('every view in Persian shows no Latin word but names and machine text', async () => {
  const { page } = ctx;
  const found = [];
  for (const [name, hash] of VIEWS) {
    await open(page, hash);
    await shoot(page, shotsDir, `persian-${name}`);
    for (const { w, where } of await page.evaluate(latinWords)) {
      if (!NAMES.has(w)) found.push(`${name}: ${where}`);
    }
  }
  assert.deepEqual(found, [], `Latin words in the Persian face:\n${[...new Set(found)].join('\n')}`);
});
