// Names that the agent wrote with a right-to-left override hidden in them,
// "invoice<RLO>fdp.exe" (which a browser draws as "invoiceexe.pdf"), in
// every view that shows such a name: a decision in the inbox, a task's
// title, a tool step's summary and input and the question in the chat, a
// wiki page in the
// tree, and a message body. Each name shows the override as a visible mark
// and keeps its letters in their order; the body keeps its text, and the
// override ends with its paragraph.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { browserTools, call, closeChat, openChat, setScenario, shotsDir } from './harness.mjs';
import { axeScan, shoot } from './pages.mjs';

const puppeteer = await browserTools();
const WAIT = { timeout: 60_000 };
const RLO = '\u202E';
const SPOOF = `Approve payment to invoice${RLO}fdp.exe`;
const SHOWN = 'Approve payment to invoice⟨RLO⟩fdp.exe';

const seen = { csp: [], dialogs: [] };
// The world, its server and chromium, and the page at the chat.
let suite = {};
let page;

before(async () => {
  suite = await openChat(puppeteer, seen, { wiki: true });
  page = suite.page;
});

after(() => closeChat(suite));

async function go(hash, ready) {
  await page.evaluate((h) => (location.hash = h), hash);
  await page.waitForSelector(ready, WAIT);
}

// How the page shows the name in the first element under `sel` that holds
// a mark: its text, whether a control is left in it, the mark's label, and
// whether the letters after each mark are drawn after it (left to right,
// inside a name that reads left to right).
async function shown(sel) {
  await page.waitForSelector(`${sel} .bidi-mark`, WAIT);
  return page.$eval(sel, (root) => {
    const marks = [...root.querySelectorAll('.bidi-mark')];
    // A name is a bdi; a question's Markdown is a paragraph of its own.
    const name = marks[0].closest('bdi, p[dir="auto"]');
    const range = document.createRange();
    const inOrder = marks.every((mark) => {
      let next = mark.nextSibling;
      while (next && !(next.nodeType === Node.TEXT_NODE && next.length > 0)) next = next.nextSibling;
      if (!next) return true;
      range.setStart(next, 0);
      range.setEnd(next, Math.min(3, next.length));
      return range.getBoundingClientRect().left >= mark.getBoundingClientRect().right - 0.5;
    });
    return {
      text: name.textContent,
      control: /[\u202A-\u202E\u2066-\u2069]/.test(name.textContent),
      label: marks[0].getAttribute('aria-label'),
      isolated: name.tagName === 'BDI' || getComputedStyle(name).unicodeBidi === 'isolate',
      inOrder,
    };
  });
}

function assertShown(got, what, text = SHOWN) {
  assert.deepEqual(got, { text, control: false, label: 'نویسهٔ پنهان تغییر جهت RLO (U+202E)', isolated: true, inOrder: true }, what);
}

test("the chat: a tool step's summary and input show the override; the message body keeps it inside its paragraph", async () => {
  setScenario(suite.world, [[
    { init: 's1' },
    { tool_use: { id: 't1', name: 'Bash', input: { description: SPOOF, command: `cat '${SPOOF}'` } } },
    { tool_result: { tool_use_id: 't1', content: 'ok' } },
    { mcp_call: { tool: 'file_decision', arguments: { title: SPOOF, body: 'Pay it?', options: ['yes', 'no'] } } },
    // With a picture whose alt text tries to close its attribute.
    { text: `Paid ${SPOOF} today.\n\n![a" onerror="window.__ran = 1"](x)\n\nThe paragraph after it.` },
    { result: {} },
  ]]);
  const sent = await call(suite.server.url, 'POST', '/api/chat', { text: 'pay the invoice' });
  assert.equal(sent.status, 200, sent.text);
  const reply = '[data-role="assistant"]';
  await page.waitForFunction(
    (sel) => [...document.querySelectorAll(`${sel} .md p`)].some((p) => p.textContent === 'The paragraph after it.'),
    WAIT,
    reply,
  );
  await page.click(`${reply} .folds > summary`).catch(() => {});
  // The command is the step's summary.
  assertShown(await shown(`${reply} .fold-tool .tool-summary`), 'the tool summary', `cat '${SHOWN}'`);
  await page.click(`${reply} .fold-tool summary`);
  const input = await shown(`${reply} .fold-tool pre`);
  assert.match(input.text, /"description": "Approve payment to invoice⟨RLO⟩fdp\.exe"/);
  assertShown({ ...input, text: SHOWN }, 'the tool input');
  // The decision the run filed, as a question in the chat.
  assertShown(await shown('[data-question] .md'), 'the question in the chat');
  // The body keeps its text; the paragraph after it reads in order.
  const body = await page.$eval(reply, (row) => {
    const ps = [...row.querySelectorAll('.md p')];
    const last = ps.at(-1);
    const text = last.firstChild;
    const range = document.createRange();
    const at = (from, to) => {
      range.setStart(text, from);
      range.setEnd(text, to);
      return range.getBoundingClientRect().left;
    };
    const s = text.textContent;
    return {
      first: ps[0].textContent,
      dirs: ps.map((p) => p.getAttribute('dir')),
      inOrder: at(0, 3) < at(s.indexOf('paragraph'), s.indexOf('paragraph') + 9) && at(s.indexOf('paragraph'), s.indexOf('paragraph') + 9) < at(s.indexOf('after'), s.indexOf('after') + 5),
    };
  });
  assert.deepEqual(body, { first: `Paid ${SPOOF} today.`, dirs: ['auto', 'auto', 'auto'], inOrder: true });
  assert.equal(await page.$eval(`${reply} .md img`, (img) => [img.alt, img.getAttributeNames().some((a) => a.startsWith('on'))].join()), 'a" onerror="window.__ran = 1",false');
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.deepEqual(seen.csp, [], 'no Content-Security-Policy violation');
  await shoot(page, shotsDir, 'names-chat-fa-1280');
});

test('the inbox: the decision the agent filed shows the override in the list and on its page', async () => {
  await go('#/inbox', '[data-view="inbox-list"], main[data-route="inbox"]');
  // A decision's title is its question: the title, then its body.
  const question = `${SHOWN}\n\nPay it?`;
  assertShown(await shown('main[data-route="inbox"] a.title'), 'the inbox list', question);
  await page.click('main[data-route="inbox"] a.title');
  assertShown(await shown('main[data-route="inbox"] h1'), "the decision's page", question);
  await axeScan(page, 'inbox with a marked name');
  await shoot(page, shotsDir, 'names-inbox-fa-1280');
});

test("the tasks: a task's title shows the override in the list and on its page", async () => {
  setScenario(suite.world, [[{ init: 's2' }, { text: 'done' }, { result: {} }]]);
  const rules = (await call(suite.server.url, 'GET', '/api/rules')).json.rules;
  rules.push({ id: 'pay', title: SPOOF, kind: 'schedule', cron: '0 3 * * *', prompt: 'pay the invoice' });
  const put = await call(suite.server.url, 'PUT', '/api/rules', { rules });
  assert.equal(put.status, 200, put.text);
  const run = await call(suite.server.url, 'POST', '/api/rules/pay/run');
  assert.equal(run.status, 200, run.text);
  await go('#/tasks', 'main[data-route="tasks"]');
  assertShown(await shown('main[data-route="tasks"] li:has(.bidi-mark)'), 'the task list');
  await page.click('main[data-route="tasks"] li:has(.bidi-mark) a');
  assertShown(await shown('main[data-route="tasks"] h1'), "the task's page");
});

test('the wiki: a page whose name holds the override shows it in the tree and as its title', async () => {
  const path = `Agent/${SPOOF}.md`;
  const put = await call(suite.server.url, 'PUT', `/api/wiki/page?path=${encodeURIComponent(path)}`, { content: '# Invoice\n\n![a" onerror="window.__ran = 2"](x)\n', sha: null });
  assert.equal(put.status, 200, put.text);
  await go('#/wiki', '[data-view="wiki-tree"]');
  assertShown(await shown('[data-view="wiki-tree"]'), 'the page tree');
  await page.click('[data-view="wiki-tree"] a:has(.bidi-mark)');
  assertShown(await shown('#page-title'), "the page's title", `Agent/${SHOWN}.md`);
  await page.waitForSelector('[data-view="page-body"] .markdown img', WAIT);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.deepEqual(seen.csp, [], 'no Content-Security-Policy violation');
});
