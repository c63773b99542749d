// Lighthouse (the pinned version in ui/package.json) against the real
// server with the fake engine, in Debian's chromium with Lighthouse's own
// mobile emulation and simulated throttling. Prints, per view, language and
// theme, the performance, accessibility and best-practices scores with the
// largest paint and the blocking time, and ends non-zero when a view falls
// below its goal: accessibility and best practices 100 everywhere,
// performance 98 on home, chat, tasks and settings.
//   bench/ui/lighthouse [BUILD_DIR]      (VIEWS="home chat" LANGS=fa THEMES=light narrow it)
import path from 'node:path';
import { chromium, call, makeWorld, seedAccount, sourceDir, startServer } from '../../ui/tests/browser/harness.mjs';

const ui = (p) => path.join(sourceDir, 'ui/node_modules', p);
const { default: puppeteer } = await import(ui('puppeteer-core/lib/esm/puppeteer/puppeteer-core.js'));
const { default: lighthouse } = await import(ui('lighthouse/core/index.js'));

const ALL = ['home', 'chat', 'tasks', 'agents', 'conversations', 'inbox', 'work', 'wiki', 'skills', 'rules', 'connectors', 'bridges', 'account', 'browser', 'settings', 'storage', 'system', 'access', 'security'];
const FAST = new Set(['home', 'chat', 'tasks', 'settings']);
const list = (v, d) => (v ? v.split(/\s+/).filter(Boolean) : d);
const views = list(process.env.VIEWS, ALL);
const langs = list(process.env.LANGS, ['fa', 'en']);
const themes = list(process.env.THEMES, ['light', 'dark']);

const world = makeWorld();
seedAccount(world);
const server = await startServer(world);
await call(server.url, 'POST', '/api/chat', { text: 'سلام' });
const args = ['--disable-dev-shm-usage', '--no-first-run', '--headless=new'];
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args, userDataDir: path.join(world.dir, 'chromium') });
const port = Number(new URL(browser.wsEndpoint()).port);
const short = [];
try {
  for (const lang of langs) {
    for (const theme of themes) {
      // The language and theme are the page's remembered choices.
      const page = await browser.newPage();
      await page.goto(server.url + '/', { waitUntil: 'domcontentloaded' });
      await page.evaluate((l, th) => {
        localStorage.setItem('orim.lang', l);
        localStorage.setItem('orim.theme', th);
      }, lang, theme);
      await page.close();
      for (const view of views) {
        const url = `${server.url}/${view === 'home' ? '#/' : '#/' + view}`;
        const r = await lighthouse(url, {
          port,
          logLevel: 'error',
          output: 'json',
          onlyCategories: ['performance', 'accessibility', 'best-practices'],
          // Keep the origin's storage: it holds the language and theme.
          disableStorageReset: true,
        });
        const lhr = r.lhr;
        const score = (c) => Math.round((lhr.categories[c]?.score ?? 0) * 100);
        const ms = (a) => Math.round(lhr.audits[a]?.numericValue ?? 0);
        const got = { perf: score('performance'), a11y: score('accessibility'), bp: score('best-practices') };
        console.log(`${view} ${lang} ${theme}: performance ${got.perf}, accessibility ${got.a11y}, best practices ${got.bp}; largest paint ${ms('largest-contentful-paint')} ms, blocking ${ms('total-blocking-time')} ms, first paint ${ms('first-contentful-paint')} ms`);
        const fails = [];
        if (got.a11y < 100 || got.bp < 100) {
          for (const c of ['accessibility', 'best-practices']) {
            for (const ref of lhr.categories[c].auditRefs) {
              const a = lhr.audits[ref.id];
              if (ref.weight > 0 && a.score !== null && a.score < 1) fails.push(`${c}: ${a.id}`);
            }
          }
        }
        if (FAST.has(view) && got.perf < 98) fails.push(`performance ${got.perf} < 98`);
        if (fails.length) {
          console.log(`  short of the goal: ${fails.join('; ')}`);
          short.push(`${view} ${lang} ${theme}`);
        }
      }
    }
  }
} finally {
  await browser.close();
  await server.stop();
  world.cleanup();
}
if (short.length) {
  console.log(`${short.length} short of the goal: ${short.join(', ')}`);
  process.exit(1);
}
