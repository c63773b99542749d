// The settings, bridges, Orim account, storage and agent-browser views in
// Debian's chromium against a real orim-agent serve (its end-to-end build,
// whose bridges and account service may be local stand-ins): a setting
// refused with the server's message beside it and then accepted, a secret
// set and cleared, the proxy test, a Telegram bot turned on, paired and
// sent a test message that the stand-in receives, the agent signed in to
// the Orim account and out again, files deleted from storage, and
// the live view of a page in the agent's own chromium with a click that
// reaches the page. Screenshots of each view in both languages.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, test } from 'node:test';
import { agentBin, browserTools, call, chromium, makeWorld, shotsDir, startServer, switchLanguage } from './harness.mjs';
import { answerConfirm, axeScan } from './pages.mjs';

const fakeBin = process.env.ORIM_UI_FAKES ?? '';
const puppeteer = await browserTools([['chromium', chromium], ['orim-agent', agentBin], ['the stand-ins', fakeBin]]);
const WAIT = { timeout: 60_000 };

// The Bot API and account service stand-ins, driven over their standard
// input one JSON line at a time.
async function startFakes() {
  const proc = spawn(fakeBin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: proc.stdout });
  const waiting = [];
  lines.on('line', (l) => waiting.shift()?.(JSON.parse(l)));
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const hello = await next();
  return {
    base: hello.botapi.base,
    token: hello.botapi.token,
    kelmoEnv: hello.kelmo.env,
    kelmoURL: hello.kelmo.url,
    send(cmd) {
      const answer = next();
      proc.stdin.write(JSON.stringify(cmd) + '\n');
      return answer;
    },
    stop() {
      proc.stdin.end();
      return new Promise((resolve) => proc.on('exit', resolve));
    },
  };
}

// A page for the agent's browser: a button that counts its clicks.
async function startSite() {
  const page = `<!doctype html><html><head><title>Counter</title></head><body style="margin:0">
<button id="b" style="position:absolute;left:0;top:0;width:400px;height:300px;font-size:40px">clicks: 0</button>
<script>let n=0;document.getElementById('b').onclick=()=>{n++;document.getElementById('b').textContent='clicks: '+n;document.title='clicked '+n;};</script>
</body></html>`;
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(page);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}

let world;
let bot;
let site;
let agentBrowser;
let agentPage;
let server;
let serverEnv;
let browser;
let page;
const asked = [];

before(async () => {
  world = makeWorld();
  bot = await startFakes();
  site = await startSite();
  const args = ['--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const env = { ...process.env, HOME: path.join(world.dir, 'home') };
  // The agent's browser: a chromium of its own, reached over DevTools.
  agentBrowser = await puppeteer.launch({ executablePath: chromium, headless: true, args, userDataDir: path.join(world.dir, 'agent-chromium'), env });
  agentPage = (await agentBrowser.pages())[0] ?? (await agentBrowser.newPage());
  await agentPage.setViewport({ width: 800, height: 600 });
  await agentPage.goto(site.url);
  const cdp = new URL(agentBrowser.wsEndpoint());
  serverEnv = {
    ...bot.kelmoEnv,
    ORIM_AGENT_E2E: '1',
    ORIM_AGENT_TELEGRAM_API: bot.base,
    ORIM_AGENT_CDP_URL: `http://127.0.0.1:${cdp.port}`,
  };
  server = await startServer(world, serverEnv);
  fs.mkdirSync(shotsDir, { recursive: true });
  browser = await puppeteer.launch({ executablePath: chromium, headless: true, args: [...args, '--lang=fa'], userDataDir: path.join(world.dir, 'chromium'), env });
  page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  // Deletions ask in the app's own dialog (answerConfirm), never in the
  // browser's: one of those is kept and refused.
  page.on('dialog', (d) => {
    asked.push(`browser dialog: ${d.message()}`);
    void d.dismiss();
  });
  await page.goto(server.url + '/', { waitUntil: 'domcontentloaded' });
  await page.waitForSelector('main[data-route="home"]', WAIT);
});

after(async () => {
  await browser?.close();
  await agentBrowser?.close();
  await server?.stop().catch(() => {});
  await bot?.stop();
  await site?.close();
  world?.cleanup();
});

const text = (sel) => page.$eval(sel, (e) => e.textContent ?? '');

async function go(hash, ready) {
  // The messages of the step before are closed: they would cover the controls.
  await page.$$eval('.toast button', (l) => l.forEach((b) => b.click()));
  await page.evaluate((h) => (location.hash = h), hash);
  await page.waitForSelector(ready, WAIT);
}

async function typeInto(sel, value) {
  await page.$eval(sel, (e) => (e.value = ''));
  await page.type(sel, value);
}

// A form counts as changed only what the owner edited: the save button of
// each section's form names no change while nothing was typed.
const SAVE = 'ذخیره';
const saveText = (section, p = page) => p.$eval(`[data-section="${section}"] form button[type="submit"]`, (e) => (e.textContent ?? '').trim());

test('on a fresh server, the save button of every section counts no change', async () => {
  const { sections } = (await call(server.url, 'GET', '/api/config/schema')).json;
  // Each section through the settings page's own link; the connectors one
  // too, whose path address (#/settings/connectors) is the connectors view.
  const forms = sections.filter((s) => s.fields.some((f) => !f.secret));
  assert.ok(forms.some((s) => s.id === 'connectors'));
  await go('#/settings', '.sections a');
  for (const s of forms) {
    await page.click(`.sections a[href="#/settings?section=${encodeURIComponent(s.id)}"]`);
    await page.waitForSelector(`[data-section="${s.id}"] form button[type="submit"]`);
    assert.equal(await saveText(s.id), SAVE, `section ${s.id}`);
  }
});

test('a setting the server refuses shows its message beside the field; a good value is then stored', async () => {
  await go('#/settings/engine', '#set-max_tasks');
  await typeInto('#set-max_tasks', '99');
  await page.click('[data-section="engine"] button[type="submit"]');
  await page.waitForSelector('#set-max_tasks[aria-invalid="true"] ~ .field-error', WAIT);
  assert.match(await text('[data-key="max_tasks"] .field-error'), /max_tasks must be 1-15/);
  assert.equal((await call(server.url, 'GET', '/api/settings')).json.max_tasks, 3, 'nothing stored');
  await typeInto('#set-max_tasks', '5');
  await page.click('[data-section="engine"] button[type="submit"]');
  await page.waitForFunction(() => !document.querySelector('[data-key="max_tasks"] .field-error'), WAIT);
  await page.waitForSelector('.toast', WAIT);
  assert.equal((await call(server.url, 'GET', '/api/settings')).json.max_tasks, 5);
});

test('a change made elsewhere reaches the open form, and a field being edited keeps what the owner typed', async () => {
  await go('#/settings/identity', '#set-owner-name');
  await typeInto('#set-owner-timezone', 'Europe/Berlin');
  const r = await call(server.url, 'PATCH', '/api/config/identity', { 'owner.name': 'Sara' });
  assert.equal(r.status, 200, r.text);
  await page.waitForFunction(() => document.querySelector('#set-owner-name')?.value === 'Sara', WAIT);
  assert.equal(await page.$eval('#set-owner-timezone', (e) => e.value), 'Europe/Berlin');
});

test('a secret is set without being shown, and cleared', async () => {
  await go('#/settings/bridges', '[data-secret="bridges.bale.token"]');
  const sel = '[data-secret="bridges.bale.token"]';
  assert.equal(await page.$eval(`${sel} .secret-state`, (e) => e.dataset.set), 'false');
  await page.type(`${sel} input[type="password"]`, '777:secret-value-abcd');
  await page.click(`${sel} button[type="submit"]`);
  await page.waitForSelector(`${sel} .secret-state[data-set="true"]`, WAIT);
  // The page holds the hint the server gives, never the value.
  assert.doesNotMatch(await page.content(), /secret-value/);
  const stored = await call(server.url, 'GET', '/api/config/bridges');
  assert.equal(stored.json.values['bridges.bale.token'].set, true);
  await page.click(`${sel} [data-action="clear"]`);
  await answerConfirm(page);
  await page.waitForSelector(`${sel} .secret-state[data-set="false"]`, WAIT);
  const cleared = await call(server.url, 'GET', '/api/config/bridges');
  assert.equal(cleared.json.values['bridges.bale.token'].set, false);
});

test('the proxy test: a bad address beside its field, an unreachable proxy as a failed answer', async () => {
  await go('#/settings/network', '#set-network-proxy');
  await typeInto('#set-network-proxy', 'ftp://127.0.0.1:1');
  await page.click('[data-action="proxy-test"]');
  await page.waitForSelector('[data-key="network.proxy"] .field-error', WAIT);
  // A proxy on this machine that is not there: the test goes no further.
  await typeInto('#set-network-proxy', 'http://127.0.0.1:1');
  await page.click('[data-action="proxy-test"]');
  await page.waitForSelector('[data-view="proxy-result"].error', WAIT);
  assert.match(await text('[data-view="proxy-result"]'), /127\.0\.0\.1:1/);
});

test('turning a bot on without a token is refused beside the field; a bot turned on elsewhere without one says so and keeps the field', async () => {
  await go('#/bridges', '[data-bridge="telegram"] [data-form="enable"]');
  await page.click('[data-bridge="telegram"] [data-form="enable"] button[type="submit"]');
  await page.waitForSelector('#token-telegram[aria-invalid="true"] ~ .field-error', WAIT);
  assert.match(await text('[data-bridge="telegram"] .field-error'), /توکن ربات را وارد کن/);
  assert.equal((await call(server.url, 'GET', '/api/config/bridges')).json.values['bridges.telegram.enabled'], false, 'nothing stored');
  // The settings route takes "on" without a token, as it may.
  const on = await call(server.url, 'PATCH', '/api/config/bridges', { 'bridges.telegram.enabled': true });
  assert.equal(on.status, 200, on.text);
  await page.waitForSelector('[data-bridge="telegram"][data-token="missing"] [data-view="no-token"]', WAIT);
  assert.match(await text('[data-bridge="telegram"] [data-view="no-token"]'), /توکن ربات ذخیره نشده است/);
  assert.equal(await text('[data-bridge="telegram"] [data-view="state"]'), 'بدون توکن');
  assert.ok(await page.$('#token-telegram'), 'the token field stays');
  const [status] = (await call(server.url, 'GET', '/api/bridges')).json;
  assert.deepEqual([status.enabled, status.token_set], [true, false], JSON.stringify(status));
  await shoot('bridges-no-token-fa-1280');
});

test('a Telegram bot is turned on with its token, paired with the account that wrote to it, and sends a test message', async () => {
  await go('#/bridges', '[data-bridge="telegram"] [data-form="enable"]');
  await page.type('#token-telegram', bot.token);
  await page.click('[data-bridge="telegram"] [data-form="enable"] button[type="submit"]');
  // The state follows the bridge's events: connected to the stand-in.
  await page.waitForSelector('[data-bridge="telegram"][data-state="ok"]', WAIT);
  assert.match(await text('[data-bridge="telegram"]'), /@orim_test_bot/);
  await page.click('[data-bridge="telegram"] [data-action="pair"]');
  await page.waitForSelector('[data-bridge="telegram"] [data-view="command"]', WAIT);
  assert.match(await text('[data-bridge="telegram"] [data-view="command"]'), /^\/pair [A-Z0-9]{8}$/);
  await shoot('bridges-pairing-fa-1280');
  // An account writes to the bot: it is offered for confirmation.
  await bot.send({
    op: 'inject',
    update: {
      message: {
        message_id: 5,
        date: Math.floor(Date.now() / 1000),
        from: { id: 777, is_bot: false, first_name: 'Sara', username: 'sara' },
        chat: { id: 777, type: 'private', first_name: 'Sara' },
        text: 'hello',
      },
    },
  });
  await page.waitForSelector('[data-bridge="telegram"] [data-candidate="777"] button', WAIT);
  await page.click('[data-bridge="telegram"] [data-candidate="777"] button');
  // The owner's id is machine text: shown as it is, left to right.
  await page.waitForFunction(() => document.querySelector('[data-bridge="telegram"] [data-view="owner"] bdi[dir="ltr"]')?.textContent === '777', WAIT);
  assert.equal((await call(server.url, 'GET', '/api/config/bridges')).json.values['bridges.telegram.owner_id'], 777);
  await page.type('#test-telegram', 'آزمایش پل');
  await page.click('[data-bridge="telegram"] [data-action="test"]');
  await page.waitForSelector('[data-bridge="telegram"] [data-view="test-result"].ok', WAIT);
  let seen = null;
  for (let n = 1; !seen && n < 10; n++) {
    const r = await bot.send({ op: 'wait', method: 'sendMessage', count: n });
    assert.ok(r.ok, 'the stand-in got no test message');
    seen = r.calls.find((c) => c.text === 'آزمایش پل') ?? null;
  }
  assert.equal(seen.chat_id, 777);
});

test('a group the owner added the bot to is listed, and leaving it asks first, reaches the Bot API and drops it from the list', async () => {
  const group = -1001234567890;
  // The owner (paired above) adds the bot to a group: the bridge learns it.
  await bot.send({
    op: 'inject',
    update: {
      my_chat_member: {
        chat: { id: group, type: 'supergroup', title: 'Family' },
        from: { id: 777, is_bot: false, first_name: 'Sara' },
        date: Math.floor(Date.now() / 1000),
        old_chat_member: { status: 'left', user: { id: 1, is_bot: true } },
        new_chat_member: { status: 'member', user: { id: 1, is_bot: true } },
      },
    },
  });
  const row = `[data-bridge="telegram"] [data-group="${group}"]`;
  await page.waitForSelector(row, WAIT);
  assert.match(await text(row), /Family/);
  await shoot('bridges-groups-fa-1280');
  asked.length = 0;
  await page.click(`${row} button`);
  asked.push(await answerConfirm(page));
  const left = await bot.send({ op: 'wait', method: 'leaveChat', count: 1 });
  assert.ok(left.ok, 'the stand-in saw no leaveChat');
  assert.equal(left.calls[0].chat_id, group);
  assert.equal(asked.length, 1, 'leaving asks first');
  assert.match(asked[0], /Family/);
  await page.waitForFunction((sel) => !document.querySelector(sel), WAIT, row);
  const status = await call(server.url, 'GET', '/api/bridges');
  assert.equal(JSON.stringify(status.json).includes(String(group)), false, status.text);
});

// Signs the agent in to its Orim account through the view, as the owner
// does: the service's page opens outside the app, the code shown there is
// pasted and the account confirmed.
async function signInWithOrim() {
  const opened = browser.waitForTarget((t) => t.url().startsWith(bot.kelmoURL) && !t.url().includes('/oauth/authorize'), WAIT);
  await page.click('[data-action="kelmo-signin"]');
  const outside = await opened;
  assert.ok(page.url().startsWith(server.url));
  const { paste } = await bot.send({ op: 'paste', location: outside.url() });
  await (await outside.page())?.close();
  await page.waitForSelector('#kelmo-code', WAIT);
  await page.type('#kelmo-code', paste);
  await page.click('[data-view="flow"] button[type="submit"]');
  await page.waitForSelector('[data-view="flow"] [data-action="accept"]', WAIT);
  assert.match(await text('[data-view="flow"] .account-name'), /Sara/);
  await page.click('[data-view="flow"] [data-action="accept"]');
  await page.waitForSelector('[data-view="account"][data-signed-in="true"]', WAIT);
}

test('the agent signs in to its Orim account: the sign-in page opens outside the app, the code is pasted and the account confirmed; then it signs out', async () => {
  await go('#/account', '[data-view="account"][data-signed-in="false"] [data-action="kelmo-signin"]');
  await signInWithOrim();
  await page.waitForFunction(() => document.querySelector('[data-view="account"]')?.textContent?.includes('Sara'), WAIT);
  // The usage the account service reports: its two windows.
  await page.waitForSelector('[data-view="usage"] [data-window="weekly"]', WAIT);
  assert.match(await text('[data-view="usage"] [data-window="five_hour"]'), /۲۵٪ مصرف شده/);
  assert.match(await text('[data-view="usage"] [data-window="weekly"]'), /۴۵٪ مصرف شده/);
  assert.equal(await page.$eval('[data-window="weekly"] meter', (e) => e.value), 45);
  await shoot('account-signed-in-fa-1280');
  await page.click('[data-action="kelmo-signout"]');
  await answerConfirm(page);
  await page.waitForSelector('[data-view="account"][data-signed-in="false"]', WAIT);
});

test('when the service refuses the refresh token, the account view says a sign-in is needed and offers it', async () => {
  await go('#/account', '[data-view="account"][data-signed-in="false"] [data-action="kelmo-signin"]');
  await signInWithOrim();
  await page.waitForSelector('[data-view="account"] .notice.ok', WAIT);
  await bot.send({ op: 'refuse_refresh' });
  try {
    await page.click('[data-action="kelmo-check"]');
    await page.waitForSelector('[data-view="account"][data-state="signin"] [data-view="signin-needed"]', WAIT);
    assert.match(await text('[data-view="signin-needed"]'), /دوباره وارد شو/);
    assert.equal(await page.$('[data-view="account"] .notice.ok'), null, 'not shown as signed in');
    assert.ok(await page.$('[data-view="account"] [data-action="kelmo-signin"]'), 'the sign-in button is offered');
    // The server's answers tell the two states apart.
    const st = (await call(server.url, 'GET', '/api/status')).json;
    assert.equal(st.kelmo.state, 'signin', JSON.stringify(st.kelmo));
    assert.equal(st.claude.signin_needed, true);
    // A page opened afresh shows the same.
    await page.reload({ waitUntil: 'domcontentloaded' });
    await page.waitForSelector('[data-view="account"][data-state="signin"] [data-view="signin-needed"]', WAIT);
    await shoot('account-signin-needed-fa-1280');
  } finally {
    await bot.send({ op: 'accept_refresh' });
  }
  await page.click('[data-action="kelmo-signout"]');
  await answerConfirm(page);
  await page.waitForSelector('[data-view="account"][data-signed-in="false"]', WAIT);
});

test('storage: a file deleted with what it freed, then a whole kind cleared', async () => {
  const chat = await call(server.url, 'POST', '/api/chat', { text: 'سلام' });
  assert.equal(chat.status, 200, chat.text);
  const task = chat.json.id;
  for (const [name, body] of [['notes.txt', 'hello world'], ['report.md', '# report'], ['data.csv', 'a,b\n1,2']]) {
    const form = new FormData();
    form.append('file', new Blob([body]), name);
    const r = await fetch(`${server.url}/api/tasks/${task}/files`, { method: 'POST', body: form });
    assert.equal(r.status, 200, await r.text());
  }
  await go('#/storage', '[data-view="storage-files"] [data-file="notes.txt"]');
  await page.click('[data-file="notes.txt"] button');
  assert.match(await answerConfirm(page), /notes\.txt/);
  await page.waitForFunction(() => !document.querySelector('[data-file="notes.txt"]'), WAIT);
  assert.match(await text('.toasts'), /notes\.txt/);
  assert.equal((await call(server.url, 'GET', '/api/storage')).json.count, 2);
  await shoot('storage-files-fa-1280');
  // A no keeps every file; a yes deletes the kind.
  await page.click('[data-clear="artifacts"]');
  await answerConfirm(page, false);
  assert.equal((await call(server.url, 'GET', '/api/storage')).json.count, 2);
  await page.click('[data-clear="artifacts"]');
  await answerConfirm(page);
  await page.waitForFunction(() => document.querySelectorAll('[data-file]').length === 0, WAIT);
  assert.match(await text('.toasts'), /۲ پرونده پاک شد/);
  assert.equal((await call(server.url, 'GET', '/api/storage')).json.count, 0);
});

test("the live view of a tab in the agent's browser draws the page, and a click reaches it", async () => {
  await go('#/browser', '[data-view="tabs"] [data-tab] button');
  await page.waitForFunction(() => document.querySelector('[data-view="tabs"]')?.textContent?.includes('Counter'), WAIT);
  await page.evaluate(() =>
    [...document.querySelectorAll('[data-view="tabs"] [data-tab]')].find((li) => li.textContent?.includes('Counter'))?.querySelector('button')?.click(),
  );
  await page.waitForSelector('[data-view="live-surface"] img', WAIT);
  // The button fills the page's top-left corner: a click near the frame's
  // top-left corner lands on it.
  const box = await page.$eval('[data-view="live-surface"] img', (e) => {
    const r = e.getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width };
  });
  await page.mouse.click(box.x + box.w * 0.1, box.y + 20);
  await agentPage.waitForFunction(() => document.title === 'clicked 1', WAIT);
  await shoot('browser-live-fa-1280');
});

async function shoot(name) {
  await page.evaluate(() => document.fonts.ready);
  const taller = await page.evaluate(() => document.documentElement.scrollHeight > innerHeight);
  await page.screenshot({ path: path.join(shotsDir, `${name}.png`), fullPage: taller });
}

test('each view in both languages at 360 and 1280 pixels, fitting the screen, with no serious accessibility fault', async () => {
  const views = [
    ['settings', '#/settings/engine', '#set-max_tasks'],
    ['settings-network', '#/settings/network', '#set-network-proxy'],
    ['bridges', '#/bridges', '[data-bridge="telegram"]'],
    ['account', '#/account', '[data-view="wallet"] dl'],
    ['storage', '#/storage', '[data-view="storage-summary"] table'],
    ['browser', '#/browser', '[data-view="tabs"] [data-tab]'],
  ];
  for (const lang of ['fa', 'en']) {
    if (lang === 'en') {
      await switchLanguage(page);
      await page.waitForFunction(() => document.documentElement.dir === 'ltr', WAIT);
    }
    for (const [name, hash, ready] of views) {
      await go(hash, `main ${ready}`);
      await axeScan(page, `${name} ${lang}`);
      for (const width of [1280, 360]) {
        await page.setViewport({ width, height: width === 360 ? 740 : 900 });
        await shoot(`${name}-${lang}-${width}`);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.ok(overflow <= 0, `${name} ${lang} ${width}: ${overflow}px wider than the screen`);
      }
      await page.setViewport({ width: 1280, height: 900 });
    }
  }
  await switchLanguage(page);
});

test('under a signed-in session whose recent sign-in has passed, a secret asks for the password again: a wrong one is refused with the message, the right one lets the change through', async () => {
  const PASSWORD = 'a long owner password 42';
  const set = await call(server.url, 'POST', '/api/password', { new_password: PASSWORD });
  assert.equal(set.status, 200, set.text);
  await server.stop();
  // Any trusted proxy turns local trust off: every caller needs a session.
  server = await startServer(world, { ...serverEnv, ORIM_AGENT_TRUSTED_PROXY: '192.0.2.1' });
  const context = await browser.createBrowserContext();
  const remote = await context.newPage();
  await remote.setViewport({ width: 1280, height: 900 });
  await remote.goto(server.url + '/', { waitUntil: 'domcontentloaded' });
  await remote.waitForSelector('#signin-password', WAIT);
  await remote.type('#signin-password', PASSWORD);
  await remote.keyboard.press('Enter');
  await remote.waitForSelector('main[data-route="home"]', WAIT);
  // The recent window of every session closes, as it does ten minutes
  // after a sign-in.
  const closeWindow = () => execFileSync('sqlite3', [path.join(world.data, 'orim-agent.db'), 'update sessions set reauth_until = 0']);
  const secret = '[data-secret="bridges.bale.token"]';
  const tokenSet = async () => (await call(server.url, 'GET', '/api/config/bridges', undefined, cookie)).json.values['bridges.bale.token'].set;
  const cookie = (await remote.cookies()).map((c) => `${c.name}=${c.value}`).join('; ');
  closeWindow();
  await remote.evaluate(() => (location.hash = '#/settings/bridges'));
  await remote.waitForSelector(`${secret} input[type="password"]`, WAIT);
  await remote.type(`${secret} input[type="password"]`, '888:another-secret');
  await remote.click(`${secret} button[type="submit"]`);
  await remote.waitForSelector('dialog[open] #reauth-password', WAIT);
  assert.equal(await tokenSet(), false, 'nothing stored before the password');
  assert.equal(await saveText('bridges', remote), SAVE, 'the secret is no change of the section form');
  await remote.evaluate(() => document.fonts.ready);
  await remote.screenshot({ path: path.join(shotsDir, 'settings-reauth-fa-1280.png') });
  await remote.type('#reauth-password', 'not the password');
  await remote.keyboard.press('Enter');
  await remote.waitForSelector('dialog[open] .field-error', WAIT);
  assert.match(await remote.$eval('dialog[open] .field-error', (e) => e.textContent ?? ''), /گذرواژه درست نیست/);
  await remote.$eval('#reauth-password', (e) => (e.value = ''));
  await remote.type('#reauth-password', PASSWORD);
  await remote.keyboard.press('Enter');
  // The change that met the prompt is sent again, and goes through.
  await remote.waitForSelector(`${secret} .secret-state[data-set="true"]`, WAIT);
  assert.equal(await remote.$('dialog[open]'), null);
  assert.equal(await tokenSet(), true);
  // The pairing above set the owner id and turned the bot on elsewhere;
  // the secret has its own form: the section's form has no change.
  assert.equal(await saveText('bridges', remote), SAVE);
  // Clearing it, once the window has closed again, asks as well.
  closeWindow();
  await remote.click(`${secret} [data-action="clear"]`);
  await answerConfirm(remote);
  await remote.waitForSelector('dialog[open] #reauth-password', WAIT);
  assert.equal(await tokenSet(), true, 'not cleared before the password');
  await remote.type('#reauth-password', PASSWORD);
  await remote.keyboard.press('Enter');
  await remote.waitForSelector(`${secret} .secret-state[data-set="false"]`, WAIT);
  assert.equal(await tokenSet(), false);
  await context.close();
});
