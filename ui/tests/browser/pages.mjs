// What the browser tests do with a page: open one that reports every
// Content-Security-Policy violation, scan it for serious accessibility
// faults, and shoot it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(import.meta.url);
let axeSource = null;

export async function openPage(context, violations) {
  const page = await context.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  await page.exposeFunction('__reportCSP', (v) => violations.push(v));
  await page.evaluateOnNewDocument(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__reportCSP(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
    });
  });
  page.on('console', (m) => {
    if (/Content Security Policy/i.test(m.text())) violations.push(m.text());
  });
  return page;
}

export async function axeScan(page, label) {
  axeSource ??= fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const r = await axe.run(document, { resultTypes: ['violations'] });
    return r.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  assert.deepEqual(found, [], `accessibility (${label})`);
}

// shoot: the whole page, or with `screen` only what the screen shows (the
// shell's fixed bars stand where the owner sees them).
export async function shoot(page, dir, name, { screen = false } = {}) {
  await page.evaluate(() => document.fonts.ready);
  const taller = !screen && (await page.evaluate(() => document.documentElement.scrollHeight > innerHeight));
  await page.screenshot({ path: path.join(dir, `${name}.png`), fullPage: taller });
}
