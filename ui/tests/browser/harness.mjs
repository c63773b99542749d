// The browser tests' world: a fresh data folder, the fake engine, the real
// `orim-agent serve` on it (started and stopped as a test asks), a TCP relay
// that keeps one address for the page while servers come and go (and can
// cut the page off), and Debian's chromium through puppeteer-core.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export const sourceDir = process.env.ORIM_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../../..');
export const agentBin = process.env.ORIM_AGENT_BIN ?? path.join(sourceDir, 'build/cmd/orim-agent/orim-agent');
export const shotsDir = process.env.ORIM_UI_SHOTS ?? path.join(sourceDir, 'build/ui-shots');
export const chromium = '/usr/bin/chromium';

export function makeWorld() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orim-ui-'));
  const data = path.join(dir, 'data');
  fs.mkdirSync(data, { mode: 0o700 });
  fs.mkdirSync(path.join(dir, 'home'));
  fs.mkdirSync(path.join(dir, 'tmp'));
  const scenario = path.join(dir, 'scenario.json');
  fs.writeFileSync(scenario, JSON.stringify({ version: '2.1.358 (Claude Code)', turn: [[{ text: 'سلام' }, { result: {} }]] }));
  const engine = path.join(dir, 'claude');
  fs.writeFileSync(
    engine,
    `#!/bin/sh\nFAKE_ENGINE_SCENARIO='${scenario}' exec /usr/bin/python3 '${sourceDir}/tests/fakes/engine/engine.py' "$@"\n`,
    { mode: 0o755 },
  );
  return { dir, data, engine, cleanup: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// One `orim-agent serve` on the world's data folder, its API on a port of
// its own choosing (read back from daemon.json once it says it serves).
export async function startServer(world, extraEnv = {}) {
  const env = {
    PATH: '/usr/local/bin:/usr/bin:/bin',
    HOME: path.join(world.dir, 'home'),
    TMPDIR: path.join(world.dir, 'tmp'),
    ORIM_AGENT_CONFIG: path.join(world.dir, 'none.toml'),
    ORIM_AGENT_KEY_FILE: path.join(world.data, 'secret.key'),
    ORIM_AGENT_CLAUDE_BIN: world.engine,
    ORIM_AGENT_SKIP_ENGINE: '1',
    ORIM_AGENT_SKIP_BUNDLE: '1',
    ORIM_AGENT_ALLOW_NONROOT: '1',
    ORIM_AGENT_AUTO_UPDATE: 'off',
    // While working on the UI: a built dist folder in place of the embedded one.
    ...(process.env.ORIM_AGENT_UI_DIR ? { ORIM_AGENT_UI_DIR: process.env.ORIM_AGENT_UI_DIR } : {}),
    ...extraEnv,
  };
  const proc = spawn(agentBin, ['serve', '--data-dir', world.data, '--api-port', '0', '--mcp-port', '0'], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const lines = [];
  const exited = new Promise((resolve) => proc.on('exit', (code, sig) => resolve(code ?? sig)));
  const serving = new Promise((resolve, reject) => {
    for (const s of [proc.stdout, proc.stderr]) {
      readline.createInterface({ input: s }).on('line', (l) => {
        lines.push(l);
        if (l.includes(' serving ')) resolve();
      });
    }
    exited.then((c) => reject(new Error(`orim-agent serve ended (${c}) before serving:\n${lines.join('\n')}`)));
  });
  await serving;
  const inst = JSON.parse(fs.readFileSync(path.join(world.data, 'daemon.json'), 'utf8'));
  const base = `http://127.0.0.1:${inst.api_port}`;
  // The first-run guide would cover every view of a world whose agent is not
  // signed in: a world is set up as done with it, unless a test walks it.
  // (A server that does not trust this process shows it no set-up steps:
  // such a restart keeps what the world's first start marked.)
  const steps = world.firstRun ? null : (await call(base, 'GET', '/api/setup/state')).json?.steps;
  if (steps && !('firstrun' in steps)) {
    const r = await call(base, 'POST', '/api/setup/progress', { step: 'firstrun' });
    if (r.status !== 200) throw new Error(`marking the first run done: ${r.status} ${r.text}`);
  }
  return {
    port: inst.api_port,
    lines,
    url: `http://127.0.0.1:${inst.api_port}`,
    async stop() {
      proc.kill('SIGTERM');
      const code = await exited;
      if (code !== 0) throw new Error(`orim-agent serve ended with ${code}:\n${lines.join('\n')}`);
    },
  };
}

// A relay on a port of its own that passes each connection on to the
// current server. Cut drops every open connection and refuses new ones
// until it is opened again.
export async function startRelay() {
  let target = 0;
  let open = true;
  const live = new Set();
  const server = net.createServer((c) => {
    if (!open || target === 0) {
      c.destroy();
      return;
    }
    const up = net.connect(target, '127.0.0.1');
    live.add(c);
    live.add(up);
    const end = () => {
      live.delete(c);
      live.delete(up);
      c.destroy();
      up.destroy();
    };
    c.on('error', end).on('close', end);
    up.on('error', end).on('close', end);
    c.pipe(up);
    up.pipe(c);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  return {
    url: `http://127.0.0.1:${port}`,
    point(p) {
      target = p;
    },
    cut() {
      open = false;
      for (const s of live) s.destroy();
      live.clear();
    },
    reopen() {
      open = true;
    },
    close: () => new Promise((resolve) => {
      for (const s of live) s.destroy();
      server.close(resolve);
    }),
  };
}

// A small HTTP client of the server's API (as this process: the same user
// as the server, so local trust applies unless the server trusts a proxy).
export async function call(base, method, p, body, cookie) {
  const headers = {};
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (cookie) headers.Cookie = cookie;
  const res = await fetch(base + p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {}
  return { status: res.status, json, text, setCookie: res.headers.getSetCookie?.() ?? [] };
}

// The wiki folder as a git checkout with a remote of its own, so that every
// save commits and pushes without a warning.
export function gitWiki(dir) {
  const wikiDir = path.join(dir.data, 'home/wiki');
  const remote = path.join(dir.dir, 'wiki-remote.git');
  fs.mkdirSync(wikiDir, { recursive: true });
  const git = (...args) => execFileSync('git', args, { stdio: 'pipe' });
  git('init', '-q', '--bare', '-b', 'main', remote);
  git('init', '-q', '-b', 'main', wikiDir);
  git('-C', wikiDir, 'config', 'user.name', 'Test Owner');
  git('-C', wikiDir, 'config', 'user.email', 'owner@example.com');
  git('-C', wikiDir, 'commit', '-q', '--allow-empty', '-m', 'start');
  git('-C', wikiDir, 'remote', 'add', 'origin', remote);
  git('-C', wikiDir, 'push', '-q', '-u', 'origin', 'main');
  return wikiDir;
}

// ---- shared by the chat and task suites

// seedAccount: the world's data folder signed in as far as the runner asks,
// so that the fake engine runs the chat's turns (orim-ui-seed, built with
// the program).
export function seedAccount(world) {
  const seed = process.env.ORIM_UI_SEED ?? path.join(sourceDir, 'build/tests/ui/orim-ui-seed');
  execFileSync(seed, [world.data], { stdio: 'inherit' });
}

// openChat: a signed-in world (its wiki folder a checkout when asked), its
// server, chromium and one page watched into `seen`, open at the chat.
// closeChat ends what it started.
export async function openChat(puppeteer, seen, { wiki = false } = {}) {
  const world = makeWorld();
  seedAccount(world);
  if (wiki) gitWiki(world);
  const server = await startServer(world);
  fs.mkdirSync(shotsDir, { recursive: true });
  const browser = await launch(puppeteer, world);
  const page = await watchPage(browser, seen);
  await page.goto(server.url + '/#/chat', { waitUntil: 'domcontentloaded' });
  await page.waitForSelector('[data-view="chat"][data-ready]', { timeout: 60_000 });
  return { world, server, browser, page };
}

export async function closeChat({ browser, server, world }) {
  await browser?.close();
  await server?.stop().catch(() => {});
  world?.cleanup();
}

// setScenario: what the fake engine does at each input line of its next
// runs (a list of lists of actions, tests/fakes/engine/engine.py).
export function setScenario(world, turns, extra = {}) {
  fs.writeFileSync(path.join(world.dir, 'scenario.json'), JSON.stringify({ version: '2.1.358 (Claude Code)', turn: turns, ...extra }));
}

// browserTools: puppeteer-core, once every [what, path] a suite needs is
// there; otherwise the suite is skipped (exit 77) with what was missing.
export async function browserTools(needs = [['chromium', chromium], ['orim-agent', agentBin]]) {
  let puppeteer;
  try {
    puppeteer = (await import('puppeteer-core')).default;
  } catch {
    console.log('skip: puppeteer-core is not installed (scripts/setup runs npm ci in ui/)');
    process.exit(77);
  }
  for (const [what, p] of needs) {
    if (!p || !fs.existsSync(p)) {
      console.log(`skip: no ${what} at ${p}`);
      process.exit(77);
    }
  }
  return puppeteer;
}

// launch: Debian's chromium, headless, with a profile inside the world.
export async function launch(puppeteer, world) {
  const args = ['--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--lang=fa'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args,
    userDataDir: path.join(world.dir, 'chromium'),
    env: { ...process.env, HOME: path.join(world.dir, 'home') },
  });
}

// watchPage: a page whose Content-Security-Policy violations and dialogs
// are collected into `seen` ({csp: [], dialogs: []}); dialogs are dismissed.
export async function watchPage(browser, seen, width = 1280, height = 900) {
  const page = await browser.newPage();
  await page.setViewport({ width, height });
  await page.exposeFunction('__reportCSP', (v) => seen.csp.push(v));
  await page.evaluateOnNewDocument(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__reportCSP(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
    });
  });
  page.on('console', (m) => {
    if (/Content Security Policy/i.test(m.text())) seen.csp.push(m.text());
  });
  page.on('dialog', (d) => {
    seen.dialogs.push(d.message());
    void d.dismiss();
  });
  return page;
}

// switchLanguage: the other language, picked in the options menu as the
// owner picks it (on a phone the menu is in the sheet that "more" opens);
// the menu is closed again after.
export async function switchLanguage(page) {
  const next = await page.evaluate(() => (document.documentElement.lang === 'fa' ? 'en' : 'fa'));
  const shown = await page.$$eval('[data-action="menu"]', (l) => l.some((b) => b.getClientRects().length > 0));
  if (!shown) await page.click('[data-action="nav-more"]');
  await page.click('[data-action="menu"]');
  await page.click(`[data-lang="${next}"]`);
  await page.keyboard.press('Escape');
}
