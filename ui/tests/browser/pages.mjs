// What the browser tests do with a page: open one that reports every
// Content-Security-Policy violation, scan it for serious accessibility
// faults of any impact, and shoot it.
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

// axeScan: no violation of any impact, minor ones too, in the document or
// in the part `within` names.
export async function axeScan(page, label, within = null) {
  axeSource ??= fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  const found = await page.evaluate(async (sel) => {
    // eslint-disable-next-line no-undef
    const r = await axe.run(sel ? document.querySelector(sel) : document, { resultTypes: ['violations'] });
    return r.violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  }, within);
  assert.deepEqual(found, [], `accessibility (${label})`);
}

// answerConfirm: waits for the app's confirm dialog, answers it (yes, or
// no with `yes` false), waits for it to close, and gives back its question.
export async function answerConfirm(page, yes = true) {
  const open = 'dialog[data-dialog="confirm"][open]';
  await page.waitForSelector(`${open} [data-action="confirm"]`, { timeout: 60_000 });
  const question = await page.$eval(`${open} p`, (e) => e.textContent ?? '');
  // The safe answer has the focus, so that Enter alone loses nothing.
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-action')), 'cancel', 'the focus is on cancel');
  await page.click(`${open} [data-action="${yes ? 'confirm' : 'cancel'}"]`);
  await page.waitForFunction(() => !document.querySelector('dialog[data-dialog="confirm"][open]'), { timeout: 60_000 });
  return question;
}

// shoot: the whole page, or with `screen` only what the screen shows (the
// shell's fixed bars stand where the owner sees them).
export async function shoot(page, dir, name, { screen = false } = {}) {
  await page.evaluate(() => document.fonts.ready);
  const taller = !screen && (await page.evaluate(() => document.documentElement.scrollHeight > innerHeight));
  await page.screenshot({ path: path.join(dir, `${name}.png`), fullPage: taller });
}
