#!/usr/bin/env node
// The web UI's chat with 10,000 messages in Debian's chromium against a real
// orim-agent serve: the time until the newest messages are on screen, then
// the frame times of scrolling up through the history (which fetches the
// older pages as it goes) and back down. Measures only; asserts nothing.
//   node bench/ui/chat_scroll.mjs [BUILD_DIR]      (ORIM_UI_BENCH_MESSAGES, default 10000)
import path from 'node:path';
import { createRequire } from 'node:module';

const root = path.resolve(import.meta.dirname, '../..');
const build = path.resolve(process.argv[2] ?? path.join(root, 'build'));
process.env.ORIM_AGENT_BIN ??= path.join(build, 'cmd/orim-agent/orim-agent');
process.env.ORIM_UI_SEED ??= path.join(build, 'tests/ui/orim-ui-seed');
const { call, launch, makeWorld, startServer, watchPage } = await import(path.join(root, 'ui/tests/browser/harness.mjs'));
const { fillChat } = await import(path.join(root, 'ui/tests/browser/bigchat.mjs'));
const require = createRequire(path.join(root, 'ui/package.json'));
const puppeteer = (await import(require.resolve('puppeteer-core'))).default;

const N = Number(process.env.ORIM_UI_BENCH_MESSAGES ?? 10_000);
const world = makeWorld();
let server = await startServer(world);
await call(server.url, 'GET', '/api/chat?limit=1');
await server.stop();
fillChat(world, N);
server = await startServer(world);
const browser = await launch(puppeteer, world);
const seen = { csp: [], dialogs: [] };

function stats(ms) {
  const s = [...ms].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return `frames ${s.length}  p50 ${q(0.5).toFixed(1)} ms  p95 ${q(0.95).toFixed(1)} ms  max ${s[s.length - 1].toFixed(1)} ms  over 33 ms ${s.filter((x) => x > 33.4).length}`;
}

try {
  console.log(`load ${(await import('node:fs')).readFileSync('/proc/loadavg', 'utf8').trim()}; ${N} messages`);
  for (let round = 1; round <= 3; round++) {
    const page = await watchPage(browser, seen);
    await page.goto(server.url + '/#/chat', { waitUntil: 'domcontentloaded' });
    await page.waitForFunction(() => document.querySelectorAll('.vlist-row').length > 0 && document.querySelector('[data-view="chat"][data-ready]'), { timeout: 60_000 });
    const open = await page.evaluate(() => performance.now());
    // Up by 150 px a frame for 600 frames, then down again to the end.
    const frames = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const list = document.querySelector('.vlist');
          const up = [];
          const down = [];
          let last = performance.now();
          let n = 0;
          const tick = (now) => {
            (n < 600 ? up : down).push(now - last);
            last = now;
            n++;
            if (n < 600) list.scrollTop -= 150;
            else list.scrollTop += 150;
            if (n < 1200) requestAnimationFrame(tick);
            else resolve({ up, down, rows: Number(list.dataset.rows), dom: document.querySelectorAll('.vlist-row').length });
          };
          requestAnimationFrame(tick);
        }),
    );
    console.log(`round ${round}: open ${open.toFixed(0)} ms (navigation to the newest rows on screen)`);
    console.log(`  scroll up:   ${stats(frames.up)}`);
    console.log(`  scroll down: ${stats(frames.down)}`);
    console.log(`  rows fetched ${frames.rows}, rows in the DOM ${frames.dom}`);
    if (round === 1) {
      // The whole history fetched, then the same scrolling over all of it.
      const t0 = Date.now();
      for (let last = -1; ; ) {
        const rows = await page.$eval('.vlist', (e) => Number(e.dataset.rows));
        if (rows === last || rows >= N) break;
        last = rows;
        // A scroll event near the top asks for the next older page.
        await page.$eval('.vlist', (e) => e.scrollTo({ top: 2000 }));
        await page.$eval('.vlist', (e) => e.scrollTo({ top: 0 }));
        await page.waitForFunction((n) => Number(document.querySelector('.vlist').dataset.rows) > n, { timeout: 10_000 }, rows).catch(() => {});
      }
      const all = await page.evaluate(
        () =>
          new Promise((resolve) => {
            const list = document.querySelector('.vlist');
            list.scrollTop = list.scrollHeight / 2;
            const ms = [];
            let last = performance.now();
            let n = 0;
            const tick = (now) => {
              ms.push(now - last);
              last = now;
              list.scrollTop += n++ < 300 ? 400 : -400;
              if (n < 600) requestAnimationFrame(tick);
              else resolve({ ms, rows: Number(list.dataset.rows), dom: document.querySelectorAll('.vlist-row').length });
            };
            requestAnimationFrame(tick);
          }),
      );
      console.log(`  all ${all.rows} rows fetched in ${Date.now() - t0} ms; 400 px a frame through the middle: ${stats(all.ms)}; rows in the DOM ${all.dom}`);
    }
    await page.close();
  }
} finally {
  await browser.close();
  await server.stop();
  world.cleanup();
}
