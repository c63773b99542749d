// The wiki, skills, rules and connectors views in Debian's chromium against
// a real orim-agent serve (the fake engine, a wiki under git with a local
// remote): a page edited in two tabs, where the second save is refused and
// resolved; the link graph of a hundred pages; a catalogue skill installed
// and removed; a rules file with a problem shown at its line, then mended
// and one rule fired; connectors to a local MCP server, tested, and to a
// program that is not there. Shots of each view in both languages at phone
// and desktop widths, each scanned for serious accessibility faults.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { agentBin, gitWiki, browserTools, call, chromium, launch, makeWorld, shotsDir, sourceDir, startRelay, startServer, switchLanguage } from './harness.mjs';
import { answerConfirm, axeScan, openPage, shoot } from './pages.mjs';

const fakeMCP = path.join(sourceDir, 'tests/fakes/mcp/stdio_server.mjs');
const puppeteer = await browserTools([['chromium', chromium], ['orim-agent', agentBin], ['the MCP SDK', path.join(sourceDir, 'tests/fakes/mcp/node_modules/@modelcontextprotocol/sdk')]]);

const WAIT = { timeout: 60_000 };
let world;
let relay;
let server;
let browser;
let wiki;
const csp = [];

before(async () => {
  world = makeWorld();
  wiki = gitWiki(world);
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

const text = (page, sel) => page.$eval(sel, (e) => e.textContent ?? '');
// Types a whole new text into a field the way the owner's keyboard would
// reach the app: the value, then an input event.
const fill = (page, sel, value) =>
  page.$eval(
    sel,
    (e, v) => {
      e.value = v;
      e.dispatchEvent(new Event('input', { bubbles: true }));
    },
    value,
  );
async function go(page, hash, ready) {
  await page.evaluate((h) => (location.hash = h), hash);
  await page.waitForSelector(ready, WAIT);
}
async function open(hash, ready) {
  const page = await openPage(browser.defaultBrowserContext(), csp);
  await page.goto(relay.url + '/' + hash, { waitUntil: 'domcontentloaded' });
  await page.waitForSelector(ready, WAIT);
  return page;
}

const NOTES = 'Agent/notes.md';
const FIRST = `# Notes

See [the other page](other.md) and [a site](https://example.com/).

<img src="x" onerror="window.__ran = 1"><script>window.__ran = 2</script><a href="javascript:window.__ran=3">bad</a>

<p style="color: red">styled</p>
`;

test('a page is rendered sanitised: wiki links stay in the app, other links open outside, nothing runs', async () => {
  const put = await call(server.url, 'PUT', `/api/wiki/page?path=${NOTES}`, { content: FIRST, sha: null });
  assert.equal(put.status, 200, put.text);
  const page = await open(`#/wiki/${NOTES}`, '[data-view="page-body"] .markdown h1');
  const md = '[data-view="page-body"] .markdown';
  assert.equal(await page.$eval(md, (e) => e.querySelectorAll('script, [onerror], [style]').length), 0);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.equal(await page.$eval(`${md} a[data-wiki="Agent/other.md"]`, (a) => a.getAttribute('href')), '#/wiki/Agent/other.md');
  assert.deepEqual(
    await page.$eval(`${md} a[href^="https://example.com"]`, (a) => [a.target, a.rel]),
    ['_blank', 'noopener noreferrer'],
  );
  assert.equal(await page.$(`${md} a[href^="javascript:"]`), null);
  // The tree shows the page, marked as the one open.
  await page.waitForSelector('[data-view="wiki-tree"] a[aria-current="page"]', WAIT);
  await page.close();
});

test('pages saved elsewhere reach an open wiki view: the tree, the page read, and an edit that is kept', async () => {
  const LIVE = 'Agent/live.md';
  const page = await open(`#/wiki/${NOTES}`, '[data-view="wiki-page"] [data-action="edit"]');
  // A page made through the API appears in the open tree.
  const made = await call(server.url, 'PUT', `/api/wiki/page?path=${LIVE}`, { content: '# Live one\n', sha: null });
  assert.equal(made.status, 200, made.text);
  await page.waitForSelector(`[data-view="wiki-tree"] a[href="#/wiki/${LIVE}"]`, WAIT);
  // The page being read follows a save made elsewhere.
  await go(page, `#/wiki/${LIVE}`, '[data-view="page-body"] .markdown h1');
  const two = await call(server.url, 'PUT', `/api/wiki/page?path=${LIVE}`, { content: '# Live two\n', sha: made.json.sha });
  assert.equal(two.status, 200, two.text);
  await page.waitForFunction(() => document.querySelector('[data-view="page-body"] .markdown h1')?.textContent === 'Live two', WAIT);
  // An edit with text of its own is kept, and told that the page changed.
  await page.click('[data-view="wiki-page"] [data-action="edit"]');
  await page.waitForSelector('#wiki-text', WAIT);
  await fill(page, '#wiki-text', '# Mine\n');
  const three = await call(server.url, 'PUT', `/api/wiki/page?path=${LIVE}`, { content: '# Live three\n', sha: two.json.sha });
  assert.equal(three.status, 200, three.text);
  await page.waitForSelector('[data-view="changed-meanwhile"]', WAIT);
  assert.equal(await page.$eval('#wiki-text', (e) => e.value), '# Mine\n');
  await page.close();
});

test('a save whose push the remote refuses says so in one line, with git\'s text folded beneath it', async () => {
  const hook = path.join(world.dir, 'wiki-remote.git/hooks/pre-receive');
  fs.writeFileSync(hook, '#!/bin/sh\necho no pushes today >&2\nexit 1\n', { mode: 0o755 });
  try {
    const page = await open(`#/wiki/${NOTES}`, '[data-view="wiki-page"] [data-action="edit"]');
    await page.click('[data-view="wiki-page"] [data-action="edit"]');
    await page.waitForSelector('#wiki-text', WAIT);
    await fill(page, '#wiki-text', '# Kept here\n');
    await page.click('[data-action="save"]');
    await page.waitForSelector('[data-view="save-notice"]', WAIT);
    assert.equal(await text(page, '[data-view="save-notice"] p'), 'ذخیره شد، ولی به نسخهٔ دوردست ویکی فرستاده نشد.');
    assert.equal(await page.$eval('[data-view="save-notice"] details', (d) => d.open), false);
    assert.match(await text(page, '[data-view="save-notice"] details pre'), /no pushes today/);
    await page.click('[data-view="save-notice"] summary');
    await shoot(page, shotsDir, 'wiki-save-notice-fa-1280');
    await page.close();
  } finally {
    fs.rmSync(hook, { force: true });
  }
});

test('a page edited in two tabs: the second save is refused, both versions are shown, and the owner keeps theirs', async () => {
  const ready = '[data-view="wiki-page"] [data-action="edit"]';
  const a = await open(`#/wiki/${NOTES}`, ready);
  const b = await open(`#/wiki/${NOTES}`, ready);
  // A tab in the background gets no animation frames, which waiting for
  // an element needs: the tab in use is brought to the front.
  for (const p of [a, b]) {
    await p.bringToFront();
    await p.click(ready);
    await p.waitForSelector('#wiki-text', WAIT);
  }
  // The preview follows the text.
  await b.bringToFront();
  await fill(b, '#wiki-text', '# From tab B\n\nB was here.\n');
  await b.waitForFunction(() => document.querySelector('.preview h1')?.textContent === 'From tab B', WAIT);
  await b.click('[data-action="save"]');
  await b.waitForFunction(() => document.querySelector('[data-view="page-body"] .markdown h1')?.textContent === 'From tab B', WAIT);

  const mine = '# From tab A\n\nA wrote this meanwhile.\n';
  await a.bringToFront();
  await fill(a, '#wiki-text', mine);
  await a.click('[data-action="save"]');
  await a.waitForSelector('[data-view="conflict"]', WAIT);
  assert.match(await text(a, '[data-version="theirs"]'), /B was here/);
  assert.match(await text(a, '[data-version="mine"]'), /A wrote this meanwhile/);
  // Nothing of tab A's reached the page yet.
  let now = await call(server.url, 'GET', `/api/wiki/page?path=${NOTES}`);
  assert.match(now.json.content, /B was here/);
  await axeScan(a, 'conflict');
  await shoot(a, shotsDir, 'wiki-conflict-fa-1280');

  await a.click('[data-action="keep-mine"]');
  await a.waitForFunction(() => document.querySelector('[data-view="page-body"] .markdown h1')?.textContent === 'From tab A', WAIT);
  now = await call(server.url, 'GET', `/api/wiki/page?path=${NOTES}`);
  assert.equal(now.json.content, mine);

  // Tab B, still on its old version, is refused in turn and takes the
  // saved version instead.
  await a.close();
  await b.bringToFront();
  await b.click(ready);
  await fill(b, '#wiki-text', '# B again\n');
  // Tab B still shows its own version; a third one is saved elsewhere.
  const other = await call(server.url, 'PUT', `/api/wiki/page?path=${NOTES}`, { content: '# Third\n', sha: now.json.sha });
  assert.equal(other.status, 200, other.text);
  await b.click('[data-action="save"]');
  await b.waitForSelector('[data-view="conflict"]', WAIT);
  await b.click('[data-action="take-theirs"]');
  await b.waitForFunction(() => document.querySelector('[data-view="page-body"] .markdown h1')?.textContent === 'Third', WAIT);
  assert.equal((await call(server.url, 'GET', `/api/wiki/page?path=${NOTES}`)).json.content, '# Third\n');
  await b.close();
});

test('the link graph of three hundred more pages is drawn, every page a link to itself', async () => {
  // Written straight into the folder: the graph reads the pages there.
  const N = 300;
  fs.mkdirSync(path.join(wiki, 'Agent/graph'), { recursive: true });
  for (let i = 0; i < N; i++) {
    const links = [`[next](p${(i + 1) % N}.md)`, `[hub](p${(i % 10) * 10}.md)`].join(' ');
    fs.writeFileSync(path.join(wiki, `Agent/graph/p${i}.md`), `# Page ${i}\n\n${links}\n`);
  }
  const g = await call(server.url, 'GET', '/api/wiki/graph');
  const page = await open('#/wiki?graph', 'svg.graph .nodes a');
  assert.equal(await page.$$eval('svg.graph .nodes a', (l) => l.length), g.json.nodes.length);
  assert.equal(await page.$$eval('svg.graph .edges line', (l) => l.length), g.json.edges.length);
  // Names show for the most linked pages only, until the filter asks.
  const named = await page.$$eval('svg.graph text', (l) => l.length);
  assert.ok(named > 0 && named <= 30, `${named} names shown`);
  await page.type('#graph-filter', 'p4');
  await page.waitForFunction(() => [...document.querySelectorAll('svg.graph text')].some((t) => t.textContent === 'Page 42'), WAIT);
  await page.click('svg.graph a[href="#/wiki/Agent/graph/p42.md"] circle');
  await page.waitForFunction(() => document.querySelector('[data-view="page-body"] .markdown h1')?.textContent === 'Page 42', WAIT);
  await page.close();
});

test('a catalogue skill is installed after consent, shown among the skills, and removed again; a pack likewise; then the recommended bundle', async () => {
  const page = await open('#/skills', '[data-view="catalog"] [data-item]');
  const slug = await page.$eval('[data-view="catalog"] [data-item][data-status="available"]', (e) => e.getAttribute('data-item'));
  const item = `[data-item="${slug}"]`;
  await page.click(`${item} [data-action="install"]`);
  await page.waitForSelector('dialog[open] [data-action="consent"]', WAIT);
  await axeScan(page, 'consent');
  await page.click('dialog[open] [data-action="consent"]');
  await page.waitForSelector(`${item}[data-status="installed"]`, WAIT);
  await page.waitForSelector(`[data-view="skills-seen"] [data-skill="${slug}"]`, WAIT);
  await page.click(`[data-view="skills-seen"] [data-skill="${slug}"]`);
  await page.waitForSelector('[data-view="skill"] .markdown', WAIT);
  await page.click(`${item} [data-action="remove"]`);
  await page.waitForSelector(`${item}[data-status="available"]`, WAIT);
  const list = await call(server.url, 'GET', '/api/skills');
  assert.ok(!list.json.some((s) => s.dir === slug), 'the removed skill is gone from the engine');

  // A pack: installed whole after consent, then removed.
  const pack = await page.$eval('[data-view="catalog"] [data-pack][data-status="available"]:not([data-pack="default"])', (e) => e.getAttribute('data-pack'));
  await page.click(`[data-pack="${pack}"] [data-action="install"]`);
  await page.waitForSelector('dialog[open] [data-action="consent"]', WAIT);
  await page.click('dialog[open] [data-action="consent"]');
  await page.waitForSelector(`[data-pack="${pack}"][data-status="installed"]`, WAIT);
  await page.click(`[data-pack="${pack}"] [data-action="remove"]`);
  await page.waitForSelector(`[data-pack="${pack}"][data-status="available"]`, WAIT);

  // The recommended bundle: every member installed in one go.
  const cat = await call(server.url, 'GET', '/api/skills/catalog');
  await page.click('[data-action="install-default"]');
  await page.waitForSelector('dialog[open] [data-action="consent"]', WAIT);
  await page.click('dialog[open] [data-action="consent"]');
  for (const member of cat.json.default) await page.waitForSelector(`[data-item="${member}"][data-status="installed"]`, WAIT);
  await page.close();
});

test('a rules file with a problem shows it at its line; once mended and saved, one rule fires and its task is shown', async () => {
  // The file as someone wrote it by hand, with an unknown kind.
  fs.writeFileSync(
    path.join(wiki, 'Agent/rules.json'),
    JSON.stringify({
      rules: [
        { id: 'morning', kind: 'schedule', cron: '0 8 * * *', prompt: 'good morning' },
        { id: 'broken', kind: 'sometimes', prompt: 'never' },
      ],
    }),
  );
  const page = await open('#/rules', '[data-view="rules-editor"] #rules-text');
  // In the editor's text the broken rule's "kind" stands on line 10.
  await page.waitForSelector('[data-view="rule-problems"] li[data-line="10"]', WAIT);
  assert.match(await text(page, '[data-view="rule-problems"] li[data-line="10"]'), /broken.*kind.*نوع ناشناخته‌ی.*'sometimes'/s);
  assert.equal(await page.$eval('.gutter li[data-line="10"]', (e) => e.classList.contains('bad')), true);
  assert.equal(await page.$eval('[data-rule="broken"] [data-action="fire"]', (b) => b.disabled), true);
  await axeScan(page, 'rules with a problem');
  await shoot(page, shotsDir, 'rules-problem-fa-1280');

  // A syntax error is shown at its line before anything is sent.
  const good = JSON.parse(await page.$eval('#rules-text', (e) => e.value));
  good[1] = { id: 'broken', kind: 'schedule', cron: '0 9 * * *', prompt: 'mended' };
  const mended = JSON.stringify(good, null, 2);
  await fill(page, '#rules-text', mended.replace('"mended"', '"mended",'));
  await page.waitForSelector('[data-view="rule-problems"] li[data-line="13"]', WAIT);
  // The server's own check of a save: a rule without a prompt.
  const noPrompt = JSON.parse(mended);
  delete noPrompt[1].prompt;
  await fill(page, '#rules-text', JSON.stringify(noPrompt, null, 2));
  await page.click('[data-view="rules-editor"] [data-action="save"]');
  await page.waitForSelector('[data-view="rule-problems"] li[data-line="8"]', WAIT);
  assert.match(await text(page, '[data-view="rule-problems"] li[data-line="8"]'), /prompt.*لازم است/s);

  // Someone else saves the rules meanwhile: the owner's save is refused,
  // shown beside the saved version, and kept on request.
  const before = await call(server.url, 'GET', '/api/rules');
  const theirs = await call(server.url, 'PUT', '/api/rules', {
    rules: [{ id: 'morning', kind: 'schedule', cron: '0 7 * * *', prompt: 'earlier' }],
    sha: before.json.sha,
  });
  assert.equal(theirs.status, 200, theirs.text);
  await fill(page, '#rules-text', mended);
  await page.click('[data-view="rules-editor"] [data-action="save"]');
  await page.waitForSelector('[data-view="rules-editor"] [data-view="conflict"]', WAIT);
  assert.match(await text(page, '[data-view="conflict"] [data-version="theirs"]'), /earlier/);
  await page.click('[data-view="conflict"] [data-action="keep-mine"]');
  await page.waitForFunction(() => !document.querySelector('[data-view="rule-problems"]') && !document.querySelector('[data-view="conflict"]'), WAIT);
  await page.waitForFunction(() => document.querySelector('[data-rule="broken"] [data-action="fire"]')?.disabled === false, WAIT);
  const saved = await call(server.url, 'GET', '/api/rules');
  assert.deepEqual(saved.json.errors, []);
  assert.equal(saved.json.rules[1].prompt, 'mended');

  // The save's toast leaves the band above the view about now, and the
  // rows move up with it: the button is pressed where it is, not where it
  // was a moment ago.
  await page.$eval('[data-rule="morning"] [data-action="fire"]', (b) => b.click());
  await page.waitForSelector('[data-rule="morning"] [data-field="fired"] a[href^="#/tasks/"]', WAIT);
  const id = Number((await page.$eval('[data-rule="morning"] [data-field="fired"] a', (a) => a.getAttribute('href'))).split('/').pop());
  assert.equal((await call(server.url, 'GET', `/api/tasks/${id}`)).json.prompt, 'good morning');
  // The task waits for an account sign-in that this server never gets;
  // stopped elsewhere, its new state reaches the page as an event.
  await page.waitForSelector('[data-rule="morning"] [data-task-status="queued"]', WAIT);
  const stop = await call(server.url, 'POST', `/api/tasks/${id}/stop`);
  assert.equal(stop.status, 200, stop.text);
  await page.waitForSelector('[data-rule="morning"] [data-task-status]:not([data-task-status="queued"])', WAIT);
  await page.close();
});

test('a connector to a local MCP server is added, tested (its tools), edited and tested again; one to a missing program shows the error', async () => {
  const page = await open('#/connectors', '[data-view="connector-catalog"] [data-template]');
  for (const [name, command] of [['fake-mcp', process.execPath], ['missing', '/nonexistent/mcp-server']]) {
    await page.click('[data-action="custom"]');
    await page.waitForSelector('[data-view="connector-form"] #add-command', WAIT);
    await page.type('#add-name', name);
    await page.type('#add-command', command);
    await page.type('#add-args', fakeMCP);
    await page.click('[data-view="connector-form"] [data-action="submit"]');
    await page.waitForSelector(`[data-connector="${name}"]`, WAIT);
    await page.click(`[data-connector="${name}"] [data-action="test"]`);
    await page.waitForSelector(`[data-connector="${name}"]:not([data-status="untested"])`, WAIT);
  }
  await page.waitForSelector('[data-connector="fake-mcp"][data-status="ok"] [data-field="tools"]', WAIT);
  assert.match(await text(page, '[data-connector="fake-mcp"] [data-field="tools"]'), /echo, add/);
  // Edited: the server now lists its tools over pages; tested again.
  await page.click('[data-connector="fake-mcp"] [data-action="edit"]');
  await page.waitForSelector('#edit-fake-mcp-env', WAIT);
  await page.type('#edit-fake-mcp-env', 'FAKE_MCP_MODE=paged');
  await page.click('[data-connector="fake-mcp"] [data-view="connector-form"] [data-action="submit"]');
  await page.waitForFunction(() => !document.querySelector('[data-connector="fake-mcp"] [data-view="connector-form"]'), WAIT);
  const edited = await call(server.url, 'GET', '/api/connectors');
  // Environment values are kept as secrets: the list says only that one is set.
  assert.equal(edited.json.find((c) => c.name === 'fake-mcp').server.env.FAKE_MCP_MODE.set, true);
  await page.click('[data-connector="fake-mcp"] [data-action="test"]');
  await page.waitForFunction(() => /t1, t2, t3, t4, t5/.test(document.querySelector('[data-connector="fake-mcp"] [data-field="tools"]')?.textContent ?? ''), WAIT);
  await page.waitForSelector('[data-connector="missing"][data-status="error"] [data-field="error"]', WAIT);
  assert.match(await text(page, '[data-connector="missing"] [data-field="error"]'), /Command not found: \/nonexistent\/mcp-server/);
  // Removed, and gone from the list through the event.
  await page.click('[data-connector="missing"] [data-action="remove"]');
  assert.match(await answerConfirm(page), /missing/);
  await page.waitForFunction(() => !document.querySelector('[data-connector="missing"]'), WAIT);
  await page.close();
});

test("Google's client file is imported and saved, the secret kept and never shown; a sign-in starts and is cancelled", async () => {
  const page = await open('#/connectors', '[data-view="google"] #google-file');
  const file = path.join(world.dir, 'client_secret.json');
  fs.writeFileSync(file, JSON.stringify({ installed: { client_id: 'id-123.apps.googleusercontent.com', client_secret: 'the-secret', project_id: 'proj-9' } }));
  const input = await page.$('#google-file');
  await input.uploadFile(file);
  await page.waitForFunction(() => document.querySelector('#google-client-id')?.value === 'id-123.apps.googleusercontent.com', WAIT);
  await page.click('[data-action="google-save"]');
  await page.waitForFunction(() => document.querySelector('#google-secret')?.value === '' && document.querySelector('#google-secret')?.placeholder !== '', WAIT);
  const card = await call(server.url, 'GET', '/api/google');
  assert.equal(card.json.client_id, 'id-123.apps.googleusercontent.com');
  assert.equal(card.json.project_id, 'proj-9');
  assert.equal(card.json.client_secret_set, true);
  assert.ok(!JSON.stringify(card.json).includes('the-secret'));

  // The sign-in would open Google's own page: the window is caught here,
  // so nothing leaves this machine.
  await page.evaluate(() => {
    window.open = (url) => {
      window.__opened = String(url ?? '');
      return null;
    };
  });
  await page.click('[data-action="google-signin"]');
  await page.waitForFunction(() => (window.__opened ?? '').startsWith('https://'), WAIT);
  const opened = new URL(await page.evaluate(() => window.__opened));
  assert.equal(opened.searchParams.get('client_id'), 'id-123.apps.googleusercontent.com');
  assert.equal(opened.searchParams.get('code_challenge_method'), 'S256');
  await page.waitForSelector('[data-view="google"] [data-signin="started"]', WAIT);
  // Cancelled: the event says so.
  await page.click('[data-view="google"] [data-action="google-cancel"]');
  await page.waitForSelector('[data-view="google"] [data-signin="cancelled"]', WAIT);
  await page.close();
});

test('each view in both languages at 360 and 1280 pixels, with no serious accessibility fault and nothing wider than the screen', async () => {
  const page = await open('#/wiki/' + NOTES, '[data-view="page-body"] .markdown');
  const views = [
    ['wiki', `#/wiki/${NOTES}`, '[data-view="page-body"] .markdown h1'],
    ['graph', '#/wiki?graph', 'svg.graph .nodes a'],
    ['skills', '#/skills', '[data-view="catalog"] [data-item]'],
    ['rules', '#/rules', '[data-view="rules-list"] [data-rule]'],
    ['connectors', '#/connectors', '[data-view="connectors"] [data-connector]'],
  ];
  for (const lang of ['fa', 'en']) {
    if (lang === 'en') {
      await switchLanguage(page);
      await page.waitForFunction(() => document.documentElement.dir === 'ltr', WAIT);
    }
    for (const [name, hash, ready] of views) {
      await go(page, hash, ready);
      await axeScan(page, `${name} ${lang}`);
      for (const width of [1280, 360]) {
        await page.setViewport({ width, height: width === 360 ? 740 : 900 });
        await shoot(page, shotsDir, `${name}-${lang}-${width}`);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.ok(overflow <= 0, `${name} ${lang} ${width}: ${overflow}px wider than the screen`);
      }
      await page.setViewport({ width: 1280, height: 900 });
    }
  }
  await switchLanguage(page);
  await page.close();
});

test('no Content-Security-Policy violation on any page', () => {
  assert.deepEqual(csp, []);
});
