// The task views in Debian's chromium against a real orim-agent serve: the
// list with its filters and pages, a task's page opened straight from its
// address (steps as a timeline, messages, files), and stopping a running
// task from its page. The tasks are written into the database while the
// server is stopped; the running one is played by the fake engine.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { agentBin, browserTools, call, chromium, launch, makeWorld, seedAccount, setScenario, shotsDir, startServer, watchPage } from './harness.mjs';

const puppeteer = await browserTools();

const WAIT = { timeout: 60_000 };
const OLD = 60; // finished tasks
let world;
let server;
let browser;
let page;
let running = 0; // the id of the task left queued
const seen = { csp: [], dialogs: [] };

// 60 finished tasks of two kinds, done and failed in turn (a failed one
// with its reason as its result), the first with a
// recorded run (two tool calls, a result) and a file; then one queued task.
const PY = `
import json, sqlite3, sys, time
c = sqlite3.connect(sys.argv[1])
n = int(sys.argv[2])
t0 = time.time() - 86400
def step(task, ts, kind, payload):
  c.execute("INSERT INTO steps (task_id, ts, type, payload) VALUES (?, ?, ?, ?)", (task, ts, kind, json.dumps(payload)))
for i in range(n):
  ts = t0 + i * 60
  kind = "task" if i % 3 else "watch"
  status = "done" if i % 2 == 0 else "failed"
  result = None if status == "done" else "the engine exited with code %d" % i
  cur = c.execute("INSERT INTO tasks (kind, title, prompt, status, created, updated, result) VALUES (?, ?, ?, ?, ?, ?, ?)",
                  (kind, "کار شمارهٔ %d: report %d" % (i, i), "prompt %d" % i, status, ts, ts + 30, result))
  tid = cur.lastrowid
  c.execute("INSERT INTO messages (task_id, role, text, ts) VALUES (?, 'user', ?, ?)", (tid, "prompt %d" % i, ts))
  if i == 0:
    step(tid, ts + 1, "assistant", {"type": "assistant", "message": {"content": [{"type": "tool_use", "id": "a", "name": "WebSearch", "input": {"query": "آب و هوای تهران"}}]}})
    step(tid, ts + 2, "user", {"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "a", "content": "sunny"}]}})
    step(tid, ts + 3, "assistant", {"type": "assistant", "message": {"content": [{"type": "tool_use", "id": "b", "name": "Write", "input": {"file_path": "/tmp/report.md"}}]}})
    step(tid, ts + 4, "user", {"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "b", "content": "denied", "is_error": True}]}})
    step(tid, ts + 5, "result/success", {"type": "result", "subtype": "success", "is_error": False, "result": "ok", "duration_ms": 4200})
    files = json.dumps([{"id": "0" * 32, "name": "report.md", "mime": "text/markdown", "size": 1234}])
    c.execute("INSERT INTO messages (task_id, role, text, ts, files) VALUES (?, 'assistant', ?, ?, ?)", (tid, "گزارش آماده است: **sunny**", ts + 6, files))
cur = c.execute("INSERT INTO tasks (kind, title, prompt, status, created, updated) VALUES ('task', 'a long job', 'work slowly', 'queued', ?, ?)", (time.time(), time.time()))
c.execute("INSERT INTO messages (task_id, role, text, ts, pending) VALUES (?, 'user', 'work slowly', ?, 1)", (cur.lastrowid, time.time()))
c.commit()
print(cur.lastrowid)
`;

before(async () => {
  world = makeWorld();
  seedAccount(world);
  setScenario(world, [[{ init: 's1' }, { tool_use: { id: 't1', name: 'Bash', input: { command: 'sleep 600' } } }, { wait_file: path.join(world.dir, 'never') }, { result: {} }]]);
  // The first start makes the database and the main chat.
  server = await startServer(world);
  assert.equal((await call(server.url, 'GET', '/api/chat?limit=1')).status, 200);
  await server.stop();
  running = Number(execFileSync('/usr/bin/python3', ['-c', PY, path.join(world.data, 'orim-agent.db'), String(OLD)]).toString().trim());
  server = await startServer(world);
  fs.mkdirSync(shotsDir, { recursive: true });
  browser = await launch(puppeteer, world);
  page = await watchPage(browser, seen);
});

after(async () => {
  await browser?.close();
  await server?.stop().catch(() => {});
  world?.cleanup();
});

const listed = () => page.$$eval('[data-view="tasks"] [data-task]', (els) => els.map((e) => [Number(e.dataset.task), e.dataset.status]));

test('the list pages back through the tasks and filters them by state and kind', async () => {
  await page.goto(server.url + '/#/tasks', { waitUntil: 'domcontentloaded' });
  await page.waitForFunction(() => document.querySelectorAll('[data-view="tasks"] [data-task]').length === 50, WAIT);
  const first = await listed();
  assert.equal(first[0][0], running, 'newest first');
  await page.click('[data-action="more"]');
  // 60 finished tasks, the queued one and the main chat.
  await page.waitForFunction((n) => document.querySelectorAll('[data-view="tasks"] [data-task]').length === n, WAIT, OLD + 2);
  const ids = (await listed()).map(([id]) => id);
  assert.deepEqual(ids, [...ids].sort((a, b) => b - a));
  assert.equal(new Set(ids).size, ids.length, 'no task twice');
  await page.waitForFunction(() => !document.querySelector('[data-action="more"]'), WAIT);

  await page.select('[data-filter="status"]', 'failed');
  await page.waitForFunction(() => {
    const rows = [...document.querySelectorAll('[data-view="tasks"] [data-task]')];
    return rows.length > 0 && rows.every((r) => r.dataset.status === 'failed');
  }, WAIT);
  assert.equal((await listed()).length, OLD / 2);
  await page.select('[data-filter="kind"]', 'watch');
  await page.waitForFunction((n) => document.querySelectorAll('[data-view="tasks"] [data-task]').length === n, WAIT, 10);
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: path.join(shotsDir, 'tasks-fa-1280.png') });
  await page.setViewport({ width: 360, height: 740 });
  await page.screenshot({ path: path.join(shotsDir, 'tasks-fa-360.png') });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 0, `${overflow}px wider than a phone's screen`);
  await page.setViewport({ width: 1280, height: 900 });
  await page.select('[data-filter="kind"]', '');
  await page.select('[data-filter="status"]', '');
});

test("a task's page opened from its address shows its steps as a timeline, its messages and its files", async () => {
  await page.goto('about:blank');
  await page.goto(server.url + '/#/tasks/2', { waitUntil: 'domcontentloaded' });
  await page.waitForSelector('[data-view="timeline"] .fold-tool', WAIT);
  const tools = await page.$$eval('[data-view="timeline"] .fold-tool', (els) =>
    els.map((e) => [e.dataset.tool, e.querySelector('.tool-name').textContent, e.querySelector('.tool-summary').textContent, Boolean(e.querySelector('[data-error]'))]),
  );
  assert.deepEqual(tools, [['WebSearch', 'جستجوی وب', 'آب و هوای تهران', false], ['Write', 'نوشتن پرونده', '/tmp/report.md', true]]);
  assert.ok(await page.$('[data-view="timeline"] .fold-result'));
  await page.waitForFunction(() => [...document.querySelectorAll('[data-view="messages"] .md')].some((e) => e.textContent.includes('گزارش آماده است')), WAIT);
  // A task's prompt is its first message, and is shown.
  await page.waitForFunction(() => [...document.querySelectorAll('[data-view="messages"] .md')].some((e) => e.textContent.includes('prompt 0')), WAIT);
  assert.match(await page.$eval('[data-view="files"]', (e) => e.textContent), /report\.md/);
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: path.join(shotsDir, 'task-page-fa-1280.png') });
  // An address of a task that does not exist says so.
  await page.evaluate(() => (location.hash = '#/tasks/999999'));
  await page.waitForFunction(() => document.querySelector('main .notice.error'), WAIT);
});

test("a failed task's page says why it failed; a done one has no such note", async () => {
  // Task 3 is the second of the finished ones: failed.
  await page.evaluate(() => (location.hash = '#/tasks/3'));
  await page.waitForSelector('main [data-task-status="failed"]', WAIT);
  await page.waitForSelector('[data-field="reason"]', WAIT);
  assert.match(await page.$eval('[data-field="reason"]', (e) => e.textContent), /the engine exited with code 1/);
  await page.evaluate(() => (location.hash = '#/tasks/2'));
  await page.waitForSelector('main [data-task-status="done"]', WAIT);
  assert.equal(await page.$('[data-field="reason"]'), null);
});

test('a running task is stopped from its page', async () => {
  await page.evaluate((id) => (location.hash = `#/tasks/${id}`), running);
  await page.waitForSelector('[data-task-status="running"]', WAIT);
  await page.waitForSelector('[data-action="stop"]', WAIT);
  await page.click('[data-action="stop"]');
  await page.waitForSelector('[data-task-status="cancelled"]', WAIT);
  assert.equal(await page.$('[data-action="stop"]'), null);
  const t = await call(server.url, 'GET', `/api/tasks/${running}`);
  assert.equal(t.json.status, 'cancelled', t.text);
});

test('no Content-Security-Policy violation on any page', () => {
  assert.deepEqual(seen.csp, []);
  assert.deepEqual(seen.dialogs, []);
});
