// The sub-agent, inbox, work and conversation views in Debian's chromium
// against a real orim-agent serve, with their data made through the API:
// an agent created, edited, paused, resumed and archived, a draft deleted,
// an avatar uploaded, served and removed; inbox alerts acted on, snoozed
// and one settled from outside the page; a work item added, edited and an
// edit from a stale page refused; main-chat messages moved to an agent; an
// agent's own chat in the full chat view, against a second server whose
// fake engine answers, kept apart from the main chat. Screenshots of every
// view in both languages at phone and desktop widths.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { after, before, test } from 'node:test';
import { browserTools, call, launch, makeWorld, seedAccount, setScenario, shotsDir, startServer, switchLanguage } from './harness.mjs';
import { answerConfirm, axeScan } from './pages.mjs';

const puppeteer = await browserTools();
const WAIT = { timeout: 60_000 };

let world;
let server;
let browser;
let page;
const cspViolations = [];

// The work lists live in the wiki folder, a git checkout. It is made
// before the server starts: once the server sees a checkout it runs git in
// it, and a commit of ours beside it would meet its index lock.
function gitWiki(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const git = (...args) =>
    execFileSync('git', ['-C', dir, '-c', 'user.name=test', '-c', 'user.email=test@localhost', ...args], { stdio: 'pipe' });
  git('init', '-q', '-b', 'main');
  git('commit', '-q', '--allow-empty', '-m', 'start');
}

before(async () => {
  world = makeWorld();
  gitWiki(path.join(world.data, 'home', 'wiki'));
  server = await startServer(world);
  fs.mkdirSync(shotsDir, { recursive: true });
  browser = await launch(puppeteer, world);
  page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  await page.exposeFunction('__reportCSP', (v) => cspViolations.push(v));
  await page.evaluateOnNewDocument(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__reportCSP(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
    });
  });
  await page.goto(server.url + '/', { waitUntil: 'domcontentloaded' });
  await page.waitForSelector('main[data-route="home"]', WAIT);
  // The live connection is open before the tests change anything.
  await page.waitForFunction(() => !document.querySelector('[data-bar]'), WAIT);
});

after(async () => {
  await browser?.close();
  await server?.stop().catch(() => {});
  world?.cleanup();
});

const api = async (method, p, body) => {
  const r = await call(server.url, method, p, body);
  assert.ok(r.status < 300, `${method} ${p}: ${r.status} ${r.text}`);
  return r.json;
};
const text = (sel) => page.$eval(sel, (e) => e.textContent ?? '');
const go = (hash) => page.evaluate((h) => (location.hash = h), hash);
// Waits until the element's text holds the expected piece.
const textHas = (sel, piece) =>
  page.waitForFunction((s, p) => (document.querySelector(s)?.textContent ?? '').includes(p), WAIT, sel, piece);

async function typeInto(sel, value) {
  await page.$eval(sel, (e) => {
    e.value = '';
    e.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await page.type(sel, value);
}

// A small, valid PNG: a w×h picture of one colour.
function png(w, h) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // truecolour
  const rows = Buffer.concat(Array.from({ length: h }, () => Buffer.concat([Buffer.from([0]), Buffer.alloc(w * 3, 0x4a)])));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

test('an agent is created, edited, paused, resumed and archived from its page; the list follows an outside change live', async () => {
  await go('#/agents');
  await page.waitForSelector('main[data-route="agents"] [data-action="new-agent"]', WAIT);
  await page.click('[data-action="new-agent"]');
  // An empty form: the route's refusals beside their fields.
  await page.click('#new-agent-title ~ .actions button[type="submit"], [data-view="agent-form"] button[type="submit"]');
  await page.waitForSelector('#new-agent-name[aria-invalid="true"] ~ .field-error', WAIT);
  assert.match(await text('#new-agent-name-error'), /^لازم است$/);
  assert.match(await text('#new-agent-goal-error'), /^لازم است$/);
  await page.type('#new-agent-name', 'Ann');
  await page.type('#new-agent-handle', 'ann');
  await page.type('#new-agent-goal', 'write the weekly report');
  await page.click('[data-view="agent-form"] button[type="submit"]');
  await page.waitForSelector('[data-view="agent"][data-state="active"]', WAIT);
  assert.equal(await page.evaluate(() => location.hash), '#/agents/ann');

  await page.click('[data-action="edit"]');
  await typeInto('#edit-agent-goal', 'write and send the weekly report');
  await page.click('[data-view="agent-form"] button[type="submit"]');
  await textHas('[data-field="goal"]', 'write and send the weekly report');
  assert.equal((await api('GET', '/api/agents/ann')).goal, 'write and send the weekly report');

  // A taken handle is refused beside the handle field.
  await api('POST', '/api/agents', { name: 'Bob', goal: 'triage the mail', handle: 'bob' });
  await page.click('[data-action="edit"]');
  await typeInto('#edit-agent-handle', 'bob');
  await page.click('[data-view="agent-form"] button[type="submit"]');
  await textHas('#edit-agent-handle-error', 'is taken by another agent');
  await typeInto('#edit-agent-handle', 'ann');
  await page.click('[data-view="agent-form"] button:not([type="submit"])');

  // The state shows from the live event, which may come before the action's
  // own answer: the buttons stay disabled until that answer, so each click
  // waits for its button to be enabled.
  const clickEnabled = async (sel) => {
    await page.waitForSelector(`${sel}:not([disabled])`, WAIT);
    await page.click(sel);
  };
  await clickEnabled('[data-action="pause"]');
  await page.waitForSelector('[data-view="agent"][data-state="paused"]', WAIT);
  assert.equal((await api('GET', '/api/agents/ann')).status, 'paused');
  await clickEnabled('[data-action="resume"]');
  await page.waitForSelector('[data-view="agent"][data-state="active"]', WAIT);

  // Archiving asks first; saying no changes nothing.
  await clickEnabled('[data-action="archive"]');
  assert.match(await answerConfirm(page, false), /Ann/);
  assert.equal((await api('GET', '/api/agents/ann')).status, 'active');
  await page.click('[data-action="archive"]');
  await page.click('dialog[data-dialog="confirm"] [data-action="confirm"]');
  await page.waitForSelector('[data-view="agent"][data-state="archived"]', WAIT);
  await page.click('[data-action="resume"]');
  await page.waitForSelector('[data-view="agent"][data-state="active"]', WAIT);

  // The list: avatar, name, handle and state, and a change made elsewhere
  // shown without a reload.
  await go('#/agents');
  await page.waitForSelector('[data-agent="ann"] [data-state="active"]', WAIT);
  assert.ok(await page.$('[data-agent="ann"] [data-avatar="builtin"]'));
  await api('POST', '/api/agents/bob/pause');
  await page.waitForSelector('[data-agent="bob"] [data-state="paused"]', WAIT);
});

test('a draft agent is activated from its page and gets its chat', async () => {
  await api('POST', '/api/agents', { name: 'Eve', goal: 'plan the trip', handle: 'eve', draft: true });
  await go('#/agents/eve');
  await page.waitForSelector('[data-view="agent"][data-state="draft"] [data-action="activate"]', WAIT);
  assert.equal(await page.$('[data-view="agent-chat"] form'), null, 'a draft has no chat to write to');
  await page.click('[data-action="activate"]');
  await page.waitForSelector('[data-view="agent"][data-state="active"] [data-view="agent-chat"] form', WAIT);
  assert.equal(await page.$('[data-action="delete"]'), null, 'only a draft is deleted');
  assert.ok((await api('GET', '/api/agents/eve')).chat_task_id);
});

test('a draft agent is deleted after the page says what is lost', async () => {
  await api('POST', '/api/agents', { name: 'Dana', goal: 'draft the newsletter', handle: 'dana', draft: true });
  await go('#/agents/dana');
  await page.waitForSelector('[data-view="agent"][data-state="draft"] [data-action="delete"]', WAIT);
  assert.ok(await page.$('[data-action="activate"]'));
  await page.click('[data-action="delete"]');
  await page.waitForSelector('dialog[data-dialog="confirm"][open]', WAIT);
  assert.match(await text('dialog[data-dialog="confirm"] p'), /Dana.*برگشت ندارد/s);
  await page.click('dialog[data-dialog="confirm"] [data-action="confirm"]');
  await page.waitForFunction(() => location.hash === '#/agents', WAIT);
  assert.equal((await call(server.url, 'GET', '/api/agents/dana')).status, 404);
});

test('an avatar is uploaded, served back byte for byte and removed', async () => {
  const file = path.join(world.dir, 'ann.png');
  const bytes = png(48, 48);
  fs.writeFileSync(file, bytes);
  await go('#/agents/ann');
  await page.waitForSelector('[data-view="agent"] [data-avatar="builtin"]', WAIT);
  const input = await page.$('#avatar-file');
  await input.uploadFile(file);
  await page.waitForSelector('.head [data-avatar="uploaded"]', WAIT);
  const served = await page.$eval('.head [data-avatar="uploaded"]', async (img) => {
    const r = await fetch(img.src);
    return [r.headers.get('content-type'), Array.from(new Uint8Array(await r.arrayBuffer()))];
  });
  assert.equal(served[0], 'image/png');
  assert.deepEqual(Buffer.from(served[1]), bytes);
  assert.ok(await page.$eval('.head [data-avatar="uploaded"]', (img) => img.complete && img.naturalWidth === 48));

  // Not an image: the route's refusal beside the file field.
  const bad = path.join(world.dir, 'notes.png');
  fs.writeFileSync(bad, 'just text');
  await (await page.$('#avatar-file')).uploadFile(bad);
  await textHas('#avatar-file ~ .field-error', 'only PNG, JPEG or WebP images');

  await page.click('[data-action="avatar-remove"]');
  await page.click('dialog[data-dialog="confirm"] [data-action="confirm"]');
  await page.waitForSelector('.head [data-avatar="builtin"]', WAIT);
  assert.equal((await api('GET', '/api/agents/ann')).avatar_url, null);
});

// An alert in the inbox, made the way a watcher rule makes one: its check
// printed something and it belongs to an agent.
async function alert(id, title) {
  const rules = (await api('GET', '/api/rules')).rules;
  rules.push({ id, title, kind: 'schedule', cron: '0 3 * * *', check: `echo ${id} needs a look`, agent: 'ann', notify: true });
  await api('PUT', '/api/rules', { rules });
  await api('POST', `/api/rules/${id}/run`);
  const items = (await api('GET', '/api/inbox')).items;
  return items.find((e) => e.title === title).key;
}

test('an inbox entry is snoozed in the owner\'s zone, brought back and acknowledged; the count in the navigation follows', async () => {
  await go('#/inbox');
  await page.waitForSelector('main[data-route="inbox"] [data-view="inbox-empty"]', WAIT);
  const key = await alert('disk', 'Disk almost full');
  // The list and the navigation's count follow the new entry live.
  await page.waitForSelector(`[data-entry="${key}"]`, WAIT);
  await textHas('nav [data-field="inbox-count"]', '۱');
  // A preset that leaves alerts out, and one that shows them.
  await page.click('[data-preset="questions"]');
  await page.waitForSelector('[data-view="inbox-empty"]', WAIT);
  await page.click('[data-preset="alerts"]');
  await page.waitForSelector(`[data-entry="${key}"]`, WAIT);
  // The agent filter asks the server for one agent's entries.
  await page.select('#inbox-agent', 'bob');
  await page.waitForSelector('[data-view="inbox-empty"]', WAIT);
  await page.select('#inbox-agent', 'ann');
  await page.waitForSelector(`[data-entry="${key}"]`, WAIT);

  await page.click(`[data-entry="${key}"] a`);
  await page.waitForSelector('[data-view="entry"][data-status="open"]', WAIT);
  await page.click('[data-action="snooze"]');
  await page.waitForSelector('[data-snooze="1h"]', WAIT);
  // The choices are written in the owner's zone (the server's setting).
  const tz = (await api('GET', '/api/status')).tz;
  assert.match(await text('[data-view="snooze"] p'), new RegExp(tz.replace('/', '\\/')));
  const presets = await api('GET', '/api/inbox/snooze-presets');
  const hour = presets.find((p) => p.key === '1h').until;
  const expect = new Intl.DateTimeFormat('fa-IR', { timeZone: tz, hour: '2-digit', minute: '2-digit', numberingSystem: 'arabext' }).format(new Date(hour * 1000));
  assert.ok((await text('[data-snooze="1h"]')).includes(expect), `the hour in ${tz}: ${expect}`);
  await page.setViewport({ width: 360, height: 740 });
  await page.screenshot({ path: path.join(shotsDir, 'snooze-fa-360.png') });
  await page.setViewport({ width: 1280, height: 900 });
  await page.click('[data-snooze="1h"]');
  await page.waitForSelector('[data-view="entry"][data-status="snoozed"] [data-field="snoozed"]', WAIT);
  const snoozed = await api('GET', `/api/inbox/${key}`);
  assert.equal(snoozed.status, 'snoozed');
  assert.ok(Math.abs(snoozed.snooze_until - hour) < 120);
  await page.waitForFunction(() => !document.querySelector('nav [data-field="inbox-count"]'), WAIT);

  await page.click('[data-action="unsnooze"]');
  await page.waitForSelector('[data-view="entry"][data-status="open"]', WAIT);
  // A time of one's own is read on the owner's clock, not the browser's.
  assert.equal(tz, 'Asia/Tehran');
  await page.click('[data-action="snooze"]');
  await page.$eval('#snooze-custom', (e) => {
    e.value = '2027-01-05T10:00';
    e.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await page.click('[data-view="snooze"] form button[type="submit"]');
  await page.waitForSelector('[data-view="entry"][data-status="snoozed"]', WAIT);
  assert.equal((await api('GET', `/api/inbox/${key}`)).snooze_until, Date.parse('2027-01-05T06:30:00Z') / 1000);
  await page.click('[data-action="unsnooze"]');
  await page.waitForSelector('[data-view="entry"][data-status="open"]', WAIT);
  await page.click('[data-action="acknowledge"]');
  await page.waitForSelector('[data-view="entry"] [data-view="outcome"]', WAIT);
  await page.screenshot({ path: path.join(shotsDir, 'outcome-fa-1280.png') });
  assert.match(await text('[data-field="outcome"]'), /دیده شد/);
  assert.equal(await page.$('[data-action="acknowledge"]'), null);
  assert.equal((await api('GET', `/api/inbox/${key}`)).outcome, 'acknowledged');
});

test('an inbox entry settled outside the page shows its outcome there at once', async () => {
  const key = await alert('backup', 'Backup is late');
  // The agent's page lists what of it waits for the owner, and leads there.
  await go('#/agents/ann');
  const link = `[data-view="agent-news"] a[href="#/inbox/${encodeURIComponent(key)}"]`;
  await page.waitForSelector(link, WAIT);
  await page.click(link);
  await page.waitForSelector('[data-view="entry"][data-status="open"] [data-action="dismiss"]', WAIT);
  await api('POST', `/api/inbox/${key}/act`, { action: 'dismiss', text: 'handled it by hand' });
  await page.waitForSelector('[data-view="entry"] [data-view="outcome"]', WAIT);
  assert.match(await text('[data-view="outcome"]'), /کنار گذاشته شد/);
  assert.match(await text('[data-view="outcome"]'), /handled it by hand/);
  assert.equal(await page.$('[data-action="dismiss"]'), null);
  await go('#/agents/ann');
  await page.waitForSelector('[data-view="agent-news"]', WAIT);
  assert.equal(await page.$(link), null, 'a settled entry no longer waits');
});

test('an agent\'s page lists its tasks as they come', async () => {
  await go('#/agents/ann');
  await page.waitForSelector('[data-view="agent-tasks"]', WAIT);
  // A rule that hands the agent a task (it waits in the queue: this server
  // has no engine sign-in).
  const rules = (await api('GET', '/api/rules')).rules;
  rules.push({ id: 'digest', title: 'Weekly digest', kind: 'schedule', cron: '0 3 * * *', prompt: 'Summarise the week', agent: 'ann' });
  await api('PUT', '/api/rules', { rules });
  const task = await api('POST', '/api/rules/digest/run');
  await page.waitForSelector(`[data-view="agent-tasks"] a[href="#/tasks/${task.id}"]`, WAIT);
  assert.match(await text('[data-view="agent-tasks"]'), /Weekly digest.*در صف/s);
});

test('a work item is added and edited; an edit from a stale page is refused with the server\'s message', async () => {
  await go('#/work/Agent');
  await page.waitForSelector('main[data-route="work"] [data-view="add-item"]', WAIT);
  await page.type('#item-title', 'Renew the domain');
  await page.select('#item-state', 'in_progress');
  // The date picker's typing order follows the browser's language: the
  // value is set as the picker would set it.
  await page.$eval('#item-due', (e) => {
    e.value = '2027-01-05T10:00';
    e.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await page.type('#item-note', 'before it lapses');
  await page.click('[data-view="add-item"] button[type="submit"]');
  await page.waitForSelector('[data-item="Renew the domain"]', WAIT);
  let folder = await api('GET', '/api/work?path=Agent');
  let item = folder.items.find((i) => i.title === 'Renew the domain');
  assert.equal(item.state, 'in_progress');
  assert.equal(item.note, 'before it lapses');
  assert.ok(item.due_at, 'the due time was kept');

  await page.click('[data-item="Renew the domain"] [data-action="edit-item"]');
  await typeInto('#edit-title', 'Renew the domain for two years');
  await page.select('#edit-state', 'waiting');
  await page.click('[data-item="Renew the domain"] form button[type="submit"]');
  await page.waitForSelector('[data-item="Renew the domain for two years"]', WAIT);
  folder = await api('GET', '/api/work?path=Agent');
  item = folder.items.find((i) => i.title === 'Renew the domain for two years');
  assert.equal(item.state, 'waiting');

  // The item is renamed elsewhere while the page edits it.
  await page.click('[data-item="Renew the domain for two years"] [data-action="edit-item"]');
  await api('PATCH', '/api/work/items', { path: 'Agent', key: item.key, line: item.line, title: 'Transfer the domain' });
  await typeInto('#edit-note', 'a stale edit');
  await page.click('[data-item="Renew the domain for two years"] form button[type="submit"]');
  await textHas('[data-field="conflict"]', 'the item changed or is gone; reload');
  await page.waitForSelector('[data-item="Transfer the domain"]', WAIT);
  folder = await api('GET', '/api/work?path=Agent');
  assert.equal(folder.items.find((i) => i.title === 'Transfer the domain').note, 'before it lapses');

  // The folder's status, and the overview with it.
  await typeInto('#folder-status', 'domain work waits on the registrar');
  await page.click('[data-view="folder-status"] button[type="submit"]');
  await textHas('.toasts', 'وضعیت ذخیره شد');
  assert.equal((await api('GET', '/api/work?path=Agent')).status, 'domain work waits on the registrar');
  await go('#/work');
  await page.waitForSelector('[data-folder="Agent"]', WAIT);
  await textHas('[data-folder="Agent"]', 'domain work waits on the registrar');
  assert.match(await text('[data-folder="Agent"]'), /Transfer the domain/);
});

test('main-chat messages picked as a range are moved to an agent; both chats show the move', async () => {
  await api('POST', '/api/chat', { text: 'The sales numbers are in the shared sheet' });
  await api('POST', '/api/chat', { text: 'Use them for the weekly report' });
  await go('#/conversations');
  await page.waitForSelector('main[data-route="conversations"] [data-conv="main"]', WAIT);
  await page.waitForSelector('[data-conv="ann"]', WAIT);
  const ids = await page.$$eval('[data-view="move"] li[data-message]', (l) =>
    l.filter((e) => /sales numbers|weekly report/.test(e.textContent)).map((e) => e.dataset.message));
  assert.equal(ids.length, 2);
  await page.click(`#pick-${ids[0]}`);
  await page.keyboard.down('Shift');
  await page.click(`#pick-${ids[1]}`);
  await page.keyboard.up('Shift');
  assert.equal(await page.$eval('#move-target', (e) => [...e.options].some((o) => o.value === 'dana')), false);
  await page.select('#move-target', 'ann');
  await page.click('[data-action="move"]');
  await page.waitForSelector('[data-view="move-result"]', WAIT);
  // The result shows first; the agent's copy follows once its chat is read.
  await textHas('[data-view="move-result"]', 'moved 2 messages here from the main chat');
  // The main chat keeps the messages and notes the move.
  await textHas('[data-view="move"] ol', 'Moved 2 messages to Ann');
  // A notice in the agent's chat is unread, live in the list.
  await alert('numbers', 'The numbers arrived');
  await page.waitForSelector('[data-conv="ann"] [data-field="unread"]', WAIT);
  // The agent's chat has them quoted (a quote block of the chat view).
  await go('#/agents/ann');
  await textHas('[data-view="agent-chat"]', 'moved 2 messages here from the main chat');
  await textHas('[data-view="agent-chat"] [data-role="user"] .md blockquote', 'The sales numbers are in the shared sheet');
  // Opening the agent's page read its chat: nothing is unread there now.
  await page.waitForFunction(async () => {
    const r = await fetch('/api/conversations');
    const ann = (await r.json()).items.find((c) => c.key === 'ann');
    return ann.unread === 0;
  }, WAIT);
  await go('#/conversations');
  await page.waitForSelector('[data-conv="ann"]', WAIT);
  assert.equal(await page.$('[data-conv="ann"] [data-field="unread"]'), null);
});

// ---- an agent's chat with an engine that answers: a second server on a
// data folder signed in as far as the runner asks, and a page of its own.
let engined;

async function enginedWorld() {
  if (engined) return engined;
  const w = makeWorld();
  seedAccount(w);
  const srv = await startServer(w);
  const p = await browser.newPage();
  await p.setViewport({ width: 1280, height: 900 });
  await p.exposeFunction('__reportCSP', (v) => cspViolations.push(v));
  await p.evaluateOnNewDocument(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__reportCSP(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
    });
  });
  const api2 = async (method, q, body) => {
    const r = await call(srv.url, method, q, body);
    assert.ok(r.status < 300, `${method} ${q}: ${r.status} ${r.text}`);
    return r.json;
  };
  engined = { world: w, server: srv, page: p, api: api2 };
  return engined;
}

after(async () => {
  await engined?.server.stop().catch(() => {});
  engined?.world.cleanup();
});

// Until the chat read by `path` has a settled run and at least `n` replies.
const chatSettles = (e, path, n) =>
  e.page.waitForFunction(
    async (q, min) => {
      const c = await (await fetch(q)).json();
      return !['queued', 'running', 'waiting'].includes(c.status) && c.messages.filter((m) => m.role === 'assistant').length >= min;
    },
    WAIT,
    path,
    n,
  );

test("an agent's page holds the full chat view: a reply rendered as Markdown, the model, compact and clear of its own chat only, no event of the main chat", async () => {
  const e = await enginedWorld();
  const p = e.page;
  await p.bringToFront();
  const has = (sel, piece) => p.waitForFunction((s, x) => [...document.querySelectorAll(s)].some((n) => n.textContent.includes(x)), WAIT, sel, piece);
  const idle = () => p.waitForFunction(() => !document.querySelector('[data-view="agent-chat"][data-live]'), WAIT);
  // The main chat has a session, a reply and a model of its own.
  setScenario(e.world, [[{ init: 'main-session' }, { text: 'a reply in the main chat' }, { result: {} }]]);
  await e.api('POST', '/api/agents', { name: 'Ann', goal: 'write the weekly report', handle: 'ann' });
  await p.goto(e.server.url + '/', { waitUntil: 'domcontentloaded' });
  await p.waitForSelector('main[data-route="home"]', WAIT);
  await p.waitForFunction(() => !document.querySelector('[data-bar]'), WAIT);
  await e.api('POST', '/api/chat', { text: 'hello main chat' });
  await chatSettles(e, '/api/chat', 1);
  await e.api('PUT', '/api/chat/model', { model: 'opus' });

  await p.evaluate(() => (location.hash = '#/agents/ann'));
  const chat = '[data-view="agent-chat"][data-agent="ann"]';
  await p.waitForSelector(`${chat}[data-ready]`, WAIT);
  assert.equal(await p.$eval(`${chat} select[data-action="model"]`, (s) => s.value), '', "the agent's chat shows its own model, not the main chat's");

  // A message goes out from the agent's composer; the reply is Markdown.
  setScenario(e.world, [[
    { init: 'ann-session' },
    { text: 'The **weekly report** is ready:\n\n- sales up\n- costs flat\n\n> quoted from the sheet' },
    { result: {} },
  ]]);
  await p.focus(`${chat} #composer-text`);
  await p.keyboard.type('is the report ready?');
  await p.keyboard.press('Enter');
  await has(`${chat} [data-role="user"] .md`, 'is the report ready?');
  await p.waitForSelector(`${chat} [data-role="assistant"] .md strong`, WAIT);
  await idle();
  const reply = await p.$eval(`${chat} [data-role="assistant"]`, (m) => ({
    who: m.querySelector('.who').textContent,
    strong: m.querySelector('.md strong').textContent,
    items: [...m.querySelectorAll('.md li')].map((li) => li.textContent),
    quote: m.querySelector('.md blockquote')?.textContent.trim(),
    raw: m.querySelector('.md').textContent.includes('**'),
  }));
  assert.deepEqual(reply, { who: 'Ann', strong: 'weekly report', items: ['sales up', 'costs flat'], quote: 'quoted from the sheet', raw: false });
  const agentChat = await e.api('GET', '/api/agents/ann/chat?limit=5');
  assert.ok(agentChat.messages.some((m) => m.text === 'is the report ready?'), 'the message went to the agent\'s chat');
  assert.ok(!(await e.api('GET', '/api/chat?limit=20')).messages.some((m) => m.text === 'is the report ready?'), 'and not to the main chat');
  for (const width of [1280, 360]) {
    await p.setViewport({ width, height: width === 360 ? 740 : 900 });
    await p.evaluate(() => document.fonts.ready);
    await p.screenshot({ path: path.join(shotsDir, `agent-chat-fa-${width}.png`), fullPage: true });
    const overflow = await p.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 0, `agent chat fa ${width}: ${overflow}px wider than the screen`);
  }
  await p.setViewport({ width: 1280, height: 900 });

  // The main chat talks while the agent's page is open: none of it shows.
  await e.api('POST', '/api/chat', { text: 'only for the main chat' });
  await chatSettles(e, '/api/chat', 2);
  // An event of the agent's chat after those of the main chat: once it is
  // on the page, the main chat's events have been through the page too.
  await e.api('PUT', '/api/agents/ann/chat/model', { model: 'haiku' });
  await p.waitForFunction((s) => document.querySelector(s)?.value === 'haiku', WAIT, `${chat} select[data-action="model"]`);
  const shown = await p.$eval(chat, (c) => c.textContent);
  assert.ok(!shown.includes('only for the main chat') && !shown.includes('a reply in the main chat'), 'the main chat stays out of the agent\'s page');

  // The model choice writes the agent's chat only.
  await p.select(`${chat} select[data-action="model"]`, '');
  await p.waitForFunction(async () => (await (await fetch('/api/agents/ann/chat?limit=1')).json()).model === '', WAIT);
  assert.equal((await e.api('GET', '/api/chat?limit=1')).model, 'opus');

  // Compact and clear: the agent's session, never the main chat's.
  const mainBefore = await e.api('GET', '/api/chat?limit=50');
  assert.ok(mainBefore.session_id);
  await p.click(`${chat} [data-action="compact"]`);
  await has(`${chat} [data-role="system"] .md`, '/compact');
  await idle();
  await p.click(`${chat} [data-action="clear"]`);
  await answerConfirm(p);
  await has(`${chat} [data-role="system"] .md`, 'جلسه‌ی تازه‌ای آغاز شد');
  assert.equal((await e.api('GET', '/api/agents/ann/chat?limit=1')).session_id, null);
  const main = await e.api('GET', '/api/chat?limit=50');
  assert.equal(main.session_id, mainBefore.session_id);
  assert.ok(!main.messages.some((m) => m.role === 'system'), 'no compact or clear note in the main chat');

  // And in English, at both widths.
  await switchLanguage(p);
  await p.waitForFunction(() => document.documentElement.dir === 'ltr', WAIT);
  await p.$$eval('.toast button', (bs) => bs.forEach((b) => b.click()));
  for (const width of [1280, 360]) {
    await p.setViewport({ width, height: width === 360 ? 740 : 900 });
    await p.evaluate(() => document.fonts.ready);
    await p.screenshot({ path: path.join(shotsDir, `agent-chat-en-${width}.png`), fullPage: true });
    const overflow = await p.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 0, `agent chat en ${width}: ${overflow}px wider than the screen`);
  }
  await p.setViewport({ width: 1280, height: 900 });
});

test("an archived agent's chat is read but not written", async () => {
  const e = await enginedWorld();
  const p = e.page;
  await p.bringToFront();
  await e.api('POST', '/api/agents/ann/archive');
  const chat = '[data-view="agent-chat"][data-agent="ann"]';
  await p.waitForSelector(`[data-view="agent"][data-state="archived"] ${chat} [data-field="locked"]`, WAIT);
  assert.equal(await p.$(`${chat} .composer`), null);
  assert.ok(await p.$eval(`${chat} [data-action="clear"]`, (b) => b.disabled));
  assert.ok(await p.$(`${chat} [data-role="assistant"] .md strong`), 'the history stays readable');
  await p.click('[data-action="resume"]');
  await p.waitForSelector(`[data-view="agent"][data-state="active"] ${chat} .composer`, WAIT);
});

const VIEWS = [
  { name: 'agents', hash: '#/agents', ready: '[data-view="agents"]' },
  { name: 'agent', hash: '#/agents/ann', ready: '[data-view="agent-chat"][data-ready] .vlist-row' },
  { name: 'conversations', hash: '#/conversations', ready: '[data-view="move"] ol' },
  { name: 'inbox', hash: '#/inbox', ready: '[data-view="inbox"], [data-view="inbox-empty"]' },
  { name: 'work', hash: '#/work', ready: '[data-folder="Agent"]' },
  { name: 'folder', hash: '#/work/Agent', ready: '[data-view="work-log"]' },
];

test('the views in both languages at 360 and 1280 pixels: nothing wider than the screen, no serious accessibility fault', async () => {
  await alert('certs', 'Certificate renews soon');
  const key = (await api('GET', '/api/inbox')).items[0].key;
  VIEWS.push({ name: 'entry', hash: `#/inbox/${key}`, ready: '[data-view="entry"]' });
  // A background tab is not painted: this suite's page is the one shown.
  await page.bringToFront();
  for (const lang of ['fa', 'en']) {
    if (lang === 'en') {
      await switchLanguage(page);
      await page.waitForFunction(() => document.documentElement.dir === 'ltr', WAIT);
    }
    for (const view of VIEWS) {
      await go(view.hash);
      await page.waitForSelector(view.ready, WAIT);
      await axeScan(page, `${view.name} ${lang}`);
      // The toasts of the steps before are closed: they would hide the view.
      await page.$$eval('.toast button', (bs) => bs.forEach((b) => b.click()));
      for (const width of [1280, 360]) {
        await page.setViewport({ width, height: width === 360 ? 740 : 900 });
        await page.evaluate(() => document.fonts.ready);
        const taller = await page.evaluate(() => document.documentElement.scrollHeight > innerHeight);
        await page.screenshot({ path: path.join(shotsDir, `${view.name}-${lang}-${width}.png`), fullPage: taller });
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.ok(overflow <= 0, `${view.name} ${lang} ${width}: ${overflow}px wider than the screen`);
      }
      await page.setViewport({ width: 1280, height: 900 });
    }
  }
  await switchLanguage(page);
  await page.waitForFunction(() => document.documentElement.lang === 'fa', WAIT);
});

test('no Content-Security-Policy violation on any page', () => {
  assert.deepEqual(cspViolations, []);
});
