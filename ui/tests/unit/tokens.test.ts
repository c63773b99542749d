import { describe, expect, it } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';

// The colour tokens of each theme, read from the one tokens file.
const css = fs.readFileSync(path.resolve(import.meta.dirname, '../../src/lib/tokens.css'), 'utf8');
function theme(selector: string): Record<string, string> {
  const start = css.indexOf(`${selector} {`);
  const block = css.slice(start, css.indexOf('}', start));
  return Object.fromEntries([...block.matchAll(/--([\w-]+):\s*(#[0-9a-f]{6});/gi)].map((m) => [m[1]!, m[2]!]));
}
const light = theme(':root');
const dark = { ...light, ...theme(":root[data-theme='dark']") };

function luminance(hex: string): number {
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255).map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
}
const contrast = (a: string, b: string) => {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x! + 0.05) / (y! + 0.05);
};

// Each text colour on the backgrounds it is drawn on.
const PAIRS: [string, string][] = [
  ['fg', 'bg'], ['fg', 'card'], ['fg', 'accent-soft'], ['muted', 'bg'], ['muted', 'card'], ['accent', 'bg'], ['accent', 'card'],
  ['accent-fg', 'accent'], ['ok', 'ok-bg'], ['warn', 'warn-bg'], ['err', 'err-bg'], ['err', 'card'], ['card', 'err'],
  ['code-keyword', 'bg'], ['code-string', 'bg'], ['code-number', 'bg'], ['code-title', 'bg'], ['code-meta', 'bg'],
];

describe('the design tokens', () => {
  it.each([['light', light], ['dark', dark]] as const)('keep text at 4.5:1 or more in the %s theme', (_, tokens) => {
    const low = PAIRS.map(([fg, bg]) => [`${fg} on ${bg}`, contrast(tokens[fg]!, tokens[bg]!)] as const).filter(([, r]) => !(r >= 4.5));
    expect(low).toEqual([]);
  });
});
