// The main chat in Debian's chromium against a real orim-agent serve whose
// fake engine plays each test's scenario: a round trip with two tool steps,
// questions answered by a button and from elsewhere, uploads (one over the
// cap), stop in the middle of a run, hostile message texts that must stay
// inert, Persian and English paragraphs each in its own direction, and a
// chat of 10,000 messages in a windowed list.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { agentBin, browserTools, call, chromium, closeChat, openChat, setScenario, shotsDir, startServer, switchLanguage } from './harness.mjs';
import { fillChat } from './bigchat.mjs';
import { answerConfirm, axeScan } from './pages.mjs';

const puppeteer = await browserTools();

const WAIT = { timeout: 60_000 };
let world;
let server;
let browser;
let page;
const seen = { csp: [], dialogs: [] };

before(async () => {
  ({ world, server, browser, page } = await openChat(puppeteer, seen));
});

after(() => closeChat({ browser, server, world }));

async function shoot(name) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: path.join(shotsDir, `${name}.png`) });
}

async function say(text) {
  await page.focus('#composer-text');
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

// The last message of the page with this role, once its text holds `has`.
async function waitMessage(role, has) {
  await page.waitForFunction(
    (role, has) => [...document.querySelectorAll(`[data-role="${role}"] .md`)].some((e) => e.textContent.includes(has)),
    WAIT,
    role,
    has,
  );
}

const idle = () => page.waitForFunction(() => !document.querySelector('[data-view="chat"][data-live]'), WAIT);

test('a message goes out by Enter and the reply comes back with its two tool steps folded under it', async () => {
  setScenario(world, [[
    { init: 's1' },
    { tool_use: { id: 't1', name: 'Bash', input: { command: 'ls -la /srv', description: 'list the folder' } } },
    { tool_result: { tool_use_id: 't1', content: 'a.txt\nb.txt' } },
    { tool_use: { id: 't2', name: 'Read', input: { file_path: '/etc/hostname' } } },
    { tool_result: { tool_use_id: 't2', content: 'permission denied', is_error: true } },
    { text: 'دو فایل پیدا شد: **a.txt** و **b.txt** ([راهنما](https://example.com/docs))\n\n| name | size |\n|---|---|\n| a.txt | 1 |\n\n```bash\nls -la /srv\n```' },
    { result: {} },
  ]]);
  // Shift+Enter breaks the line instead of sending.
  await page.focus('#composer-text');
  await page.keyboard.type('سلام');
  await page.keyboard.down('Shift');
  await page.keyboard.press('Enter');
  await page.keyboard.up('Shift');
  await page.keyboard.type('list /srv');
  assert.equal(await page.$eval('#composer-text', (e) => e.value), 'سلام\nlist /srv');
  await page.keyboard.press('Enter');
  await waitMessage('user', 'list /srv');
  await waitMessage('assistant', 'دو فایل پیدا شد');
  await idle();
  const reply = await page.waitForSelector('[data-role="assistant"]:has(details.folds)', WAIT);
  const folds = await reply.$$eval('.fold-tool', (els) =>
    els.map((e) => ({
      tool: e.dataset.tool,
      name: e.querySelector('.tool-name').textContent,
      summary: e.querySelector('.tool-summary')?.textContent ?? '',
      error: Boolean(e.querySelector('[data-error]')),
      open: e.querySelector('details').open,
    })),
  );
  assert.deepEqual(folds, [
    { tool: 'Bash', name: 'اجرای فرمان', summary: 'ls -la /srv', error: false, open: false },
    { tool: 'Read', name: 'خواندن پرونده', summary: '/etc/hostname', error: true, open: false },
  ]);
  // The turn's steps are folded: nothing of the output shows until asked.
  assert.equal(await reply.$eval('details.folds', (d) => d.open), false);
  await reply.click('details.folds > summary');
  await reply.click('.fold-tool:nth-child(2) summary');
  assert.match(await reply.$eval('.fold-tool:nth-child(2) pre.error', (e) => e.textContent), /permission denied/);
  // Markdown: a table, a highlighted code block with its copy button.
  assert.ok(await reply.$('.md table td'));
  await page.waitForSelector('[data-role="assistant"] .code pre code.hljs', WAIT);
  assert.ok(await reply.$('.code button[data-copy]'));
  assert.equal(await page.$eval('#composer-text', (e) => e.value), '', 'the composer is empty after sending');
  await shoot('chat-roundtrip-fa-1280');
});

test('links open outside the app: a new tab without opener or referrer; from the desktop window through its open-external event', async () => {
  const link = await page.$eval('[data-role="assistant"] .md a[href="https://example.com/docs"]', (a) => [a.target, a.rel]);
  assert.deepEqual(link, ['_blank', 'noopener noreferrer']);
  // The same page as the desktop window shows it (which marks the document
  // before the app starts); the window's shell turns the event into the
  // system browser.
  const desk = await browser.newPage();
  await desk.evaluateOnNewDocument(() => {
    window.__opened = [];
    window.addEventListener('orim-agent:open-external', (e) => window.__opened.push(e.detail));
    // The document element exists only once parsing starts.
    const mark = new MutationObserver(() => {
      if (!document.documentElement) return;
      document.documentElement.setAttribute('data-kelmo-desktop', '');
      mark.disconnect();
    });
    mark.observe(document, { childList: true });
  });
  try {
    await desk.goto(server.url + '/#/chat', { waitUntil: 'domcontentloaded' });
    assert.equal(await desk.evaluate(() => document.documentElement.hasAttribute('data-kelmo-desktop')), true);
    const a = await desk.waitForSelector('[data-role="assistant"] .md a[href="https://example.com/docs"]', WAIT);
    const pages = (await browser.pages()).length;
    await a.click();
    await desk.waitForFunction(() => window.__opened.length === 1, WAIT);
    assert.deepEqual(await desk.evaluate(() => window.__opened), ['https://example.com/docs']);
    assert.equal((await browser.pages()).length, pages, 'no tab was opened');
  } finally {
    await desk.close();
    await page.bringToFront();
  }
});

test("a run's questions: one answered by its button, one answered elsewhere; both turn into their outcome", async () => {
  setScenario(world, [[
    { init: 's1' },
    { mcp_call: { tool: 'ask_owner', arguments: { question: 'کدام **پوشه** را پاک کنم؟', options: ['پوشهٔ الف', 'Folder B'] } } },
    { mcp_call: { tool: 'ask_owner', arguments: { question: 'And the backups?', options: ['keep', 'drop'] } } },
    { text: 'both answers arrived' },
    { result: {} },
  ]]);
  await say('clean up');
  const first = await page.waitForSelector('[data-question][data-status="open"] button[data-option="Folder B"]', WAIT);
  await shoot('chat-question-fa-1280');
  await axeScan(page, 'open question card', 'main');
  await first.click();
  await page.waitForSelector('[data-question][data-status="answered"] [data-outcome]', WAIT);
  assert.match(await page.$eval('[data-question][data-status="answered"] [data-outcome]', (e) => e.textContent), /Folder B/);
  // The second one is answered over the API, as a bridge or MCP would.
  await page.waitForFunction(() => document.querySelectorAll('[data-question][data-status="open"]').length === 1, WAIT);
  const open = await call(server.url, 'GET', '/api/questions');
  assert.equal(open.json.length, 1, open.text);
  const ans = await call(server.url, 'POST', `/api/questions/${open.json[0].id}/answer`, { text: 'keep' });
  assert.equal(ans.status, 200, ans.text);
  await page.waitForFunction(() => document.querySelectorAll('[data-question][data-status="answered"]').length === 2, WAIT);
  await waitMessage('assistant', 'both answers arrived');
  await idle();
});

test('three uploads, one over the cap: the big one is refused at once and nothing written is lost; the others go out with the message', async () => {
  setScenario(world, [[{ init: 's1' }, { text: 'got the files' }, { result: {} }]]);
  const dir = path.join(world.dir, 'up');
  fs.mkdirSync(dir);
  const note = path.join(dir, 'note.txt');
  fs.writeFileSync(note, 'یادداشت: hello from a file\n');
  const pic = path.join(dir, 'pic.png');
  // A 1×1 PNG.
  fs.writeFileSync(pic, Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64'));
  const big = path.join(dir, 'big.bin');
  const fd = fs.openSync(big, 'w');
  fs.ftruncateSync(fd, 26_214_401);
  fs.closeSync(fd);
  await page.focus('#composer-text');
  await page.keyboard.type('here are the files');
  const input = await page.$('input[data-picker]');
  await input.uploadFile(note, pic, big);
  await page.waitForSelector('.attachment[data-name="big.bin"][data-state="error"] [role="alert"]', WAIT);
  assert.equal(await page.$eval('#composer-text', (e) => e.value), 'here are the files');
  await page.waitForFunction(() => document.querySelectorAll('.attachment[data-state="done"]').length === 2, WAIT);
  await shoot('chat-uploads-fa-1280');
  await page.keyboard.press('Enter');
  await waitMessage('assistant', 'got the files');
  // The refused file stays listed with its error; the sent ones are gone.
  assert.deepEqual(await page.$$eval('.attachment', (els) => els.map((e) => e.dataset.name)), ['big.bin']);
  // The image shows inline; the text file opens in the viewer.
  await page.waitForSelector('[data-role="user"]:has(img.attached)', WAIT);
  await page.waitForFunction(() => [...document.querySelectorAll('[data-role="user"] img.attached')].some((i) => i.complete && i.naturalWidth === 1), WAIT);
  await page.$eval('[data-role="user"] code[data-path$="note.txt"]', (e) => e.click());
  await page.waitForSelector('[data-viewer] .viewer-text', WAIT);
  assert.match(await page.$eval('[data-viewer] .viewer-text', (e) => e.textContent), /hello from a file/);
  await page.click('[data-viewer] button.icon');
  await page.waitForFunction(() => !document.querySelector('[data-viewer]'), WAIT);
  await page.click('.attachment[data-name="big.bin"] button.icon');
});

test('a file dropped on the chat and one pasted into the composer are uploaded too', async () => {
  // Dragging files over the chat shows where to drop them.
  await page.evaluate(() => {
    window.__drop = new DataTransfer();
    window.__drop.items.add(new File(['dropped text'], 'dropped.txt', { type: 'text/plain' }));
    document.querySelector('[data-view="chat"]').dispatchEvent(new DragEvent('dragover', { dataTransfer: window.__drop, bubbles: true, cancelable: true }));
  });
  await page.waitForSelector('.dropzone', WAIT);
  await page.evaluate(() => {
    document.querySelector('[data-view="chat"]').dispatchEvent(new DragEvent('drop', { dataTransfer: window.__drop, bubbles: true, cancelable: true }));
    const paste = new DataTransfer();
    paste.items.add(new File(['pasted text'], 'pasted.txt', { type: 'text/plain' }));
    document.querySelector('#composer-text').dispatchEvent(new ClipboardEvent('paste', { clipboardData: paste, bubbles: true, cancelable: true }));
  });
  await page.waitForSelector('.attachment[data-name="dropped.txt"][data-state="done"]', WAIT);
  await page.waitForSelector('.attachment[data-name="pasted.txt"][data-state="done"]', WAIT);
  assert.equal(await page.$('.dropzone'), null);
  for (const name of ['dropped.txt', 'pasted.txt']) await page.click(`.attachment[data-name="${name}"] button.icon`);
  await page.waitForFunction(() => !document.querySelector('.attachment'), WAIT);
});

test('a draft survives a reload', async () => {
  await page.focus('#composer-text');
  await page.keyboard.type('نیمه‌کاره half written');
  await page.reload({ waitUntil: 'domcontentloaded' });
  await page.waitForSelector('[data-view="chat"][data-ready]', WAIT);
  assert.equal(await page.$eval('#composer-text', (e) => e.value), 'نیمه‌کاره half written');
  await page.$eval('#composer-text', (e) => {
    e.value = '';
    e.dispatchEvent(new Event('input', { bubbles: true }));
  });
});

test("on a phone's touch screen Enter breaks the line and the button sends", async () => {
  setScenario(world, [[{ init: 's1' }, { text: 'phone reply' }, { result: {} }]]);
  await page.setViewport({ width: 360, height: 740, isMobile: true, hasTouch: true });
  // The hint says so (Persian: "the button sends").
  await page.waitForFunction(() => document.querySelector('#composer-hint')?.textContent.includes('دکمه'), WAIT);
  await page.focus('#composer-text');
  await page.keyboard.type('line one');
  await page.keyboard.press('Enter');
  await page.keyboard.type('line two');
  assert.equal(await page.$eval('#composer-text', (e) => e.value), 'line one\nline two');
  await page.click('.composer button[type="submit"]');
  await waitMessage('assistant', 'phone reply');
  await idle();
  await page.setViewport({ width: 1280, height: 900 });
});

test('stop in the middle of a run: the working indicator goes and the run ends cancelled', async () => {
  const never = path.join(world.dir, 'never');
  setScenario(world, [[
    { init: 's1' },
    { tool_use: { id: 't1', name: 'Bash', input: { command: 'sleep 600' } } },
    { wait_file: never },
    { result: {} },
  ]]);
  await say('take your time');
  await page.waitForSelector('[data-working] [role="status"]', WAIT);
  await page.waitForSelector('[data-working] .fold-tool', WAIT);
  // The run has taken the owner's message: it is no longer shown as queued.
  const badges = await page.$$eval('[data-role="user"]', (ms) => ms.filter((m) => m.textContent.includes('take your time')).map((m) => m.querySelector('.badge')?.textContent ?? ''));
  assert.deepEqual(badges, ['']);
  await shoot('chat-working-fa-1280');
  await page.click('[data-action="stop"]');
  await idle();
  await page.waitForFunction(() => !document.querySelector('[data-working] [role="status"]'), WAIT);
  const chat = await call(server.url, 'GET', '/api/chat?limit=1');
  assert.equal(chat.json.status, 'cancelled', chat.text);
});

const HOSTILE = [
  '<script>alert("script")</script>',
  '<img src=x onerror="alert(\'img\')">',
  '[click me](javascript:alert(1)) and <a href="javascript:alert(2)">raw</a>',
  '<svg onload="alert(3)"><script>alert(4)</script></svg>',
  '![x](javascript:alert(5)) <iframe src="javascript:alert(6)"></iframe>',
  '<div style="background:url(javascript:alert(7))" onclick="alert(8)">styled</div>',
  '```html\n<script>alert(9)</script>\n```',
  '<details open ontoggle="alert(10)">x</details>',
];

test('hostile message texts render inert: no dialog, no script, no handler, no javascript: link', async () => {
  const huge = 'x'.repeat(1_000_000);
  // The huge line first: the windowed list keeps the rows near the end in the page.
  setScenario(world, [[{ init: 's1' }, { text: huge }, ...HOSTILE.map((text) => ({ text })), { text: 'hostile done' }, { result: {} }]]);
  const scriptsBefore = await page.evaluate(() => document.scripts.length);
  await say('<script>alert("mine")</script> <img src=x onerror=alert("mine")>');
  await waitMessage('assistant', 'hostile done');
  await idle();
  const found = await page.evaluate(() => {
    const root = document.querySelector('[data-view="chat"] .vlist');
    const bad = [];
    for (const el of root.querySelectorAll('*')) {
      for (const a of el.attributes) {
        if (/^on/i.test(a.name)) bad.push(`${el.tagName} ${a.name}`);
        if (/^\s*javascript:/i.test(a.value)) bad.push(`${el.tagName} ${a.name}=${a.value}`);
      }
    }
    return {
      scripts: root.querySelectorAll('script, iframe, svg, object, embed').length,
      bad,
      style: root.querySelectorAll('.md [style]').length,
      long: Math.max(...[...root.querySelectorAll('.md')].map((e) => e.textContent.length)),
    };
  });
  assert.deepEqual(found, { scripts: 0, bad: [], style: 0, long: 1_000_000 });
  assert.equal(await page.evaluate(() => document.scripts.length), scriptsBefore, 'no script element was added');
  // The hostile markup shows as text.
  await waitMessage('assistant', '<script>alert("script")</script>');
  for (const a of await page.$$('.md a')) {
    const [href, target, rel] = await a.evaluate((e) => [e.getAttribute('href'), e.target, e.rel]);
    if (href === null) continue;
    assert.match(href, /^(https?:|mailto:)/);
    assert.equal(target, '_blank');
    assert.equal(rel, 'noopener noreferrer');
  }
  // Clicking every link and image of the hostile replies fires nothing.
  for (const el of await page.$$('[data-role="assistant"] .md a, [data-role="assistant"] .md img')) await el.click().catch(() => {});
  assert.deepEqual(seen.dialogs, []);
});

test('Persian and English paragraphs each take their own direction', async () => {
  setScenario(world, [[
    { init: 's1' },
    { text: 'این بند فارسی است و با یک واژهٔ English در میانه ادامه می‌یابد.\n\nThis paragraph is English, with a Persian word (سلام) inside it.\n\n- مورد نخست فهرست\n- The second item, in English\n\n| ستون | Column |\n|---|---|\n| مقدار | value |' },
    { result: {} },
  ]]);
  await say('mixed');
  await waitMessage('assistant', 'This paragraph is English');
  await idle();
  const dirs = await page.evaluate(() => {
    const md = [...document.querySelectorAll('[data-role="assistant"] .md')].find((e) => e.textContent.includes('This paragraph is English'));
    return [...md.querySelectorAll('p, li, td')].map((e) => getComputedStyle(e).direction);
  });
  assert.deepEqual(dirs, ['rtl', 'ltr', 'rtl', 'ltr', 'rtl', 'ltr']);
  await shoot('chat-mixed-fa-1280');
  await page.setViewport({ width: 360, height: 740 });
  await shoot('chat-mixed-fa-360');
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 0, `${overflow}px wider than a phone's screen`);
  await page.setViewport({ width: 1280, height: 900 });
});

test('compact asks the engine to compact; clear asks first, and only a yes clears', async () => {
  setScenario(world, [[{ init: 's2' }, { text: 'compacted' }, { result: {} }]]);
  await page.click('[data-action="compact"]');
  await page.waitForFunction(() => [...document.querySelectorAll('[data-role="system"] .md')].some((e) => e.textContent.includes('/compact')), WAIT);
  await idle();
  const before = await call(server.url, 'GET', '/api/chat?limit=1');
  assert.ok(before.json.session_id, before.text);
  await page.click('[data-action="clear"]');
  await answerConfirm(page, false);
  assert.ok((await call(server.url, 'GET', '/api/chat?limit=1')).json.session_id, 'a no keeps the session');
  await page.click('[data-action="clear"]');
  await answerConfirm(page);
  await page.waitForFunction(() => [...document.querySelectorAll('[data-role="system"] .md')].some((e) => e.textContent.includes('جلسه‌ی تازه‌ای آغاز شد')), WAIT);
  assert.equal((await call(server.url, 'GET', '/api/chat?limit=1')).json.session_id, null);
});

test("the chat in English, at a phone's width too, with no serious accessibility fault", async () => {
  await switchLanguage(page);
  await page.waitForFunction(() => document.documentElement.dir === 'ltr', WAIT);
  await page.waitForSelector('[data-view="chat"] .vlist-row', WAIT);
  await axeScan(page, 'chat en', 'main');
  await shoot('chat-en-1280');
  await page.setViewport({ width: 360, height: 740 });
  await shoot('chat-en-360');
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 0, `${overflow}px wider than a phone's screen`);
  await page.setViewport({ width: 1280, height: 900 });
  await switchLanguage(page);
  await page.waitForFunction(() => document.documentElement.dir === 'rtl', WAIT);
});

test('a chat of 10,000 messages opens with only the visible rows in the page, and scrolls up through its pages', async () => {
  await server.stop();
  fillChat(world, 10_000);
  server = await startServer(world);
  await page.goto(server.url + '/#/chat', { waitUntil: 'domcontentloaded' });
  await page.waitForSelector('[data-view="chat"][data-ready]', WAIT);
  await page.waitForFunction(() => document.querySelectorAll('.vlist-row').length > 0, WAIT);
  const first = await page.evaluate(() => ({
    rows: Number(document.querySelector('.vlist').dataset.rows),
    inDom: document.querySelectorAll('.vlist-row').length,
  }));
  assert.ok(first.rows >= 100, JSON.stringify(first));
  assert.ok(first.inDom < 60, `only the visible rows are in the page: ${JSON.stringify(first)}`);
  // Scrolling to the top fetches older pages; the rows in the page stay few.
  for (let i = 0; i < 5; i++) {
    const before = await page.$eval('.vlist', (e) => Number(e.dataset.rows));
    await page.$eval('.vlist', (e) => e.scrollTo({ top: 0 }));
    await page.waitForFunction((n) => Number(document.querySelector('.vlist').dataset.rows) > n, WAIT, before);
  }
  const later = await page.evaluate(() => ({
    rows: Number(document.querySelector('.vlist').dataset.rows),
    inDom: document.querySelectorAll('.vlist-row').length,
  }));
  assert.ok(later.rows >= 600, JSON.stringify(later));
  assert.ok(later.inDom < 60, JSON.stringify(later));
  await shoot('chat-big-fa-1280');
});

test('no Content-Security-Policy violation on any page', () => {
  assert.deepEqual(seen.csp, []);
});
