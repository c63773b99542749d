// Measures the web UI (see bench/ui/run). Prints one line per figure.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { chromium, makeWorld, sourceDir, startServer } from '../../ui/tests/browser/harness.mjs';

const { default: puppeteer } = await import(path.join(sourceDir, 'ui/node_modules/puppeteer-core/lib/esm/puppeteer/puppeteer-core.js'));
const rounds = Number(process.env.ROUNDS ?? 5);
const idleMs = Number(process.env.IDLE_MS ?? 60_000);

// Size: every file of the dist folder, raw and gzipped at level 9.
const dist = path.join(sourceDir, 'ui/dist');
let raw = 0;
let gz = 0;
let scripts = 0;
for (const f of fs.readdirSync(dist, { recursive: true })) {
  const p = path.join(dist, f);
  if (!fs.statSync(p).isFile()) continue;
  const b = fs.readFileSync(p);
  raw += b.length;
  const z = zlib.gzipSync(b, { level: 9 }).length;
  // Fonts are already compressed: the server sends them as they are.
  const sent = /\.woff2$/.test(f) ? b.length : z;
  gz += sent;
  if (/\.(js|css|html)$/.test(f)) scripts += sent;
}
console.log(`dist raw ${raw} bytes, sent ${gz} bytes (gzip where the server compresses), of which html+css+js ${scripts} bytes`);

const world = makeWorld();
const server = await startServer(world);
const args = ['--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'];
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args, userDataDir: path.join(world.dir, 'chromium') });
try {
  const times = [];
  for (let i = 0; i < rounds; i++) {
    const ctx = await browser.createBrowserContext();
    const page = await ctx.newPage();
    await page.goto(server.url + '/', { waitUntil: 'domcontentloaded' });
    await page.waitForSelector('[data-view="engine"]', { timeout: 60_000 });
    times.push(await page.evaluate(() => performance.now()));
    await ctx.close();
  }
  times.sort((a, b) => a - b);
  const ms = (x) => x.toFixed(0);
  console.log(`first usable view: median ${ms(times[Math.floor(times.length / 2)])} ms, min ${ms(times[0])} ms, max ${ms(times[times.length - 1])} ms over ${rounds} cold loads`);

  const page = await browser.newPage();
  await page.goto(server.url + '/', { waitUntil: 'domcontentloaded' });
  await page.waitForSelector('[data-view="engine"]', { timeout: 60_000 });
  await new Promise((r) => setTimeout(r, idleMs));
  const cdp = await page.createCDPSession();
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('Performance.enable');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
  console.log(`idle after ${idleMs / 1000} s: JS heap used ${m.JSHeapUsedSize} bytes of ${m.JSHeapTotalSize}, ${m.Nodes} DOM nodes, ${m.JSEventListeners} listeners`);
} finally {
  await browser.close();
  await server.stop();
  world.cleanup();
}
