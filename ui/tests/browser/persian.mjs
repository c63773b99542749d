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
import { browserTools, call, closeChat, openChat, shotsDir } from './harness.mjs';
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

// Latin words that may stand in Persian text: the product's, the engines'
// and other products' names (those the owner connects to and the tools
// the views name), and key names. Acronyms (API, HTTPS, JSON) and tokens
// of a machine's letters (client_secret.json, monday.com) may stand too.
const NAMES = new Set(
  ('Orim AI Claude Code Telegram BotFather Google Gmail Calendar Contacts Drive Docs Sheets Slides Tasks Meet Analytics Search Console ' +
    'Desktop app GitHub Cloudflare Workers Supabase Hugging Face Spaces Space Context7 Notion Jira Confluence Atlassian monday Figma Webflow ' +
    'OAuth MCP uv Stripe Brave Playwright Filesystem PostgreSQL Postgres Python Git FFmpeg Node DevTools Vazirmatn Enter Shift Ctrl').split(' '),
);
const allowedWord = (w) => NAMES.has(w) || /^[A-Z][A-Z0-9]+s?$/.test(w) || /[_.\/@:0-9]/.test(w);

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

// The visible Latin words of the page, each with the element it stands in,
// and its texts that mix Latin and Persian digits.
function latinWords() {
  // Machine text (left to right), someone's words (the agent's Markdown, a
  // name, a skill's description), an input's own text.
  const ALLOWED = 'code, pre, kbd, samp, textarea, [dir="ltr"], .md, .markdown, .bidi-mark, [data-content], svg, script, style';
  const out = [];
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const checked = new Set();
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const el = n.parentElement;
    if (!el || !el.getClientRects().length || getComputedStyle(el).visibility === 'hidden') continue;
    // Digits of two kinds in one text (an address half in Persian digits),
    // or a Persian number with a Latin decimal point: in an element's own
    // texts together, since a template writes "{host}:{port}" as three.
    if (!checked.has(el)) {
      checked.add(el);
      const text = [...el.childNodes].filter((c) => c.nodeType === Node.TEXT_NODE).map((c) => c.textContent).join('');
      if (/[0-9]/.test(text) && /[۰-۹]/.test(text)) out.push({ fault: true, w: text, where: `mixed digits in ${el.tagName.toLowerCase()}: ${text.trim().slice(0, 80)}` });
      if (/(?<![.۰-۹])[۰-۹]+\.[۰-۹]+(?![.۰-۹])/.test(text)) out.push({ fault: true, w: text, where: `a Latin decimal point in ${el.tagName.toLowerCase()}: ${text.trim().slice(0, 80)}` });
    }
    if (el.closest(ALLOWED)) continue;
    if (el.closest('.sr-only')) continue;
    for (const w of n.textContent.match(/[A-Za-z][\w'’./@:…-]*\w|[A-Za-z]/g) ?? []) out.push({ w, where: `${el.tagName.toLowerCase()}.${el.className}: «${w}» in ${n.textContent.trim().slice(0, 80)}` });
  }
  for (const el of document.querySelectorAll('input[placeholder]:not([dir="ltr"]), textarea[placeholder]:not([dir="ltr"])')) {
    for (const w of el.placeholder.match(/[A-Za-z][\w'’./@:…-]*\w|[A-Za-z]/g) ?? []) out.push({ w, where: `placeholder of #${el.id}` });
  }
  return out;
}

test('every view in Persian shows no Latin word but names and machine text', async () => {
  const { page } = ctx;
  const found = [];
  for (const [name, hash] of VIEWS) {
    await open(page, hash);
    await shoot(page, shotsDir, `persian-${name}`);
    for (const { fault, w, where } of await page.evaluate(latinWords)) {
      if (fault || !allowedWord(w)) found.push(`${name}: ${where}`);
    }
  }
  assert.deepEqual(found, [], `Latin words in the Persian face:\n${[...new Set(found)].join('\n')}`);
});

// A wiki page in Persian with a quote, a numbered list and a Persian path
// in code.
const PAGE = '# نمونه\n\n> نقل قولی از مالک\n\n1. یکم\n2. دوم\n\nپرونده در `اسناد/گزارش.md` است.\n';

// The right-to-left faults of the open page: empty inputs that are not
// right to left, a quote whose bar is not on the right, a Persian list not
// in Persian digits, and monospace fonts in which a Persian word does not
// take the width it has in Vazirmatn (its letters set apart, unjoined).
async function rtlFaults(page) {
  return page.evaluate(async () => {
    const faults = [];
    const shown = (el) => el.getClientRects().length > 0;
    const fields = document.querySelectorAll('textarea, input:not([type]), input[type="text"], input[type="search"]');
    for (const el of fields) {
      if (!shown(el) || el.value !== '' || el.getAttribute('dir') === 'ltr') continue;
      const dir = getComputedStyle(el).direction;
      if (dir !== 'rtl') faults.push(`empty input #${el.id || el.name || el.className} is ${dir}`);
    }
    for (const q of document.querySelectorAll('blockquote')) {
      if (!shown(q) || !/[\u0600-\u06FF]/.test(q.textContent)) continue;
      const cs = getComputedStyle(q);
      if (!(parseFloat(cs.borderRightWidth) > 0 && parseFloat(cs.borderLeftWidth) === 0)) faults.push(`a Persian quote's bar is not on the right (${cs.direction})`);
    }
    for (const ol of document.querySelectorAll('ol')) {
      if (!shown(ol) || !/[\u0600-\u06FF]/.test(ol.textContent) || getComputedStyle(ol).listStyleType === 'none') continue;
      const type = getComputedStyle(ol).listStyleType;
      if (type !== 'persian') faults.push(`a Persian list is numbered ${type}`);
    }
    const WORD = 'کتابخانه‌ها';
    const width = (family, size) => {
      const s = document.createElement('span');
      s.style.cssText = `position:absolute;white-space:nowrap;font-family:${family};font-size:${size};letter-spacing:normal`;
      s.textContent = WORD;
      document.body.append(s);
      const w = s.getBoundingClientRect().width;
      s.remove();
      return w;
    };
    await document.fonts.load('16px "Vazirmatn Arabic"', WORD);
    await document.fonts.load('16px Vazirmatn', WORD);
    const stacks = new Set();
    for (const el of document.querySelectorAll('body *')) {
      if (!shown(el)) continue;
      const cs = getComputedStyle(el);
      if (!/monospace/.test(cs.fontFamily) || stacks.has(cs.fontFamily)) continue;
      stacks.add(cs.fontFamily);
      if (cs.letterSpacing !== 'normal' && cs.letterSpacing !== '0px') faults.push(`${el.tagName.toLowerCase()} spaces its letters (${cs.letterSpacing})`);
      const mono = width(cs.fontFamily, '16px');
      const vazir = width('Vazirmatn', '16px');
      if (Math.abs(mono - vazir) > vazir * 0.05) faults.push(`a Persian word in ${el.tagName.toLowerCase()}.${el.className} (${cs.fontFamily}) is ${mono.toFixed(1)}px, in Vazirmatn ${vazir.toFixed(1)}px`);
    }
    return faults;
  });
}

test('every view in Persian lays out right to left: inputs, quotes, lists and Persian in monospace', async () => {
  const { page, server } = ctx;
  const put = await call(server.url, 'PUT', `/api/wiki/page?path=Agent/${encodeURIComponent('نمونه.md')}`, { content: PAGE, sha: null });
  assert.ok(put.status < 300, put.text);
  const found = [];
  for (const [name, hash] of [...VIEWS, ['wiki page', '#/wiki/' + 'Agent/' + encodeURIComponent('نمونه.md')], ['wiki editor', '#/wiki/' + 'Agent/' + encodeURIComponent('نمونه.md')]]) {
    await open(page, hash);
    if (name.startsWith('wiki ')) await page.waitForSelector('[data-view="page-body"] .markdown blockquote', WAIT);
    if (name === 'wiki editor') {
      await page.waitForSelector('[data-action="edit"]', WAIT);
      await page.click('[data-action="edit"]');
      await page.waitForSelector('#wiki-text', WAIT);
    }
    for (const f of await rtlFaults(page)) found.push(`${name}: ${f}`);
  }
  // An input holding English text is left to right, Persian right to left.
  await open(page, '#/chat');
  await page.type('#composer-text', 'hello');
  const english = await page.$eval('#composer-text', (el) => getComputedStyle(el).direction);
  if (english !== 'ltr') found.push(`the composer holding English is ${english}`);
  assert.deepEqual(found, [], found.join('\n'));
});
