// @vitest-environment jsdom
// The palette's folding of names, the marking of snippets and its keys.
import { describe, expect, it } from 'vitest';
import { fold, nameMatches, pieces } from '../../src/lib/fold';
import { opensPalette } from '../../src/lib/palette.svelte';

describe('fold', () => {
  it.each([
    ['كتاب', 'کتاب'],
    ['علي', 'علی'],
    ['موسى', 'موسی'],
    ['می‌خواهم', 'میخواهم'],
    ['خانۀ', 'خانه'],
    ['مدرسة', 'مدرسه'],
    ['كـــتاب', 'کتاب'],
    ['كِتابٌ', 'کتاب'],
    ['۱۴۰۳', '1403'],
    ['٢٠٢٤', '2024'],
    ['Proxy Café', 'proxy cafe'],
    ['a\u200fb', 'ab'],
  ])('%s folds as %s', (a, b) => expect(fold(a)).toBe(fold(b)));

  it.each([
    ['کتاب', 'کباب'],
    ['آب', 'اب'.repeat(2)],
    ['12', '13'],
  ])('%s stays apart from %s', (a, b) => expect(fold(a)).not.toBe(fold(b)));
});

describe('nameMatches', () => {
  it.each([
    ['new sub', 'New sub-agent', true],
    ['proxy set', 'Proxy settings', true],
    ['تنظيمات پراك', 'تنظیمات پراکسی', true],
    ['settings net', 'Settings: Network', true],
    ['agent new', 'New sub-agent', true],
    ['xnew', 'New sub-agent', false],
    ['', 'Home', false],
  ])('%j in %j: %s', (q, name, want) => expect(nameMatches(q, name)).toBe(want));
});

describe('pieces', () => {
  const cut = (text: string, marks: [number, number][]) => pieces(text, marks).map((p) => (p.mark ? `[${p.text}]` : p.text)).join('');
  it.each<[string, [number, number][], string]>([
    ['a book here', [[2, 6]], 'a [book] here'],
    ['کتاب و دفتر', [[0, 4], [7, 11]], '[کتاب] و [دفتر]'],
    ['ab cd', [[3, 5], [0, 2]], '[ab] [cd]'],
    ['abcdef', [[1, 4], [2, 5]], 'a[bcd][e]f'],
    ['abc', [[1, 99]], 'a[bc]'],
    ['abc', [[2, 1], [5, 7]], 'abc'],
    ['😀 x', [[3, 4]], '😀 [x]'],
    ['<b>x</b>', [[3, 4]], '<b>[x]</b>'],
    ['', [], ''],
  ])('%j with %j', (text, marks, want) => expect(cut(text, marks)).toBe(want));
});

describe('opensPalette', () => {
  const key = (init: KeyboardEventInit, target?: HTMLElement) => {
    const e = new KeyboardEvent('keydown', init);
    if (target) Object.defineProperty(e, 'target', { value: target });
    return e;
  };
  it.each<[string, KeyboardEventInit, string | null, boolean]>([
    ['Ctrl+K', { key: 'k', ctrlKey: true }, null, true],
    ['Ctrl+K in a field', { key: 'k', ctrlKey: true }, 'input', true],
    ['Ctrl+K on a Persian layout', { key: 'ن', code: 'KeyK', ctrlKey: true }, null, true],
    ['slash', { key: '/' }, 'div', true],
    ['slash in a field', { key: '/' }, 'input', false],
    ['slash in a text area', { key: '/' }, 'textarea', false],
    ['k alone', { key: 'k' }, null, false],
  ])('%s', (_, init, tag, want) => expect(opensPalette(key(init, tag ? document.createElement(tag) : undefined))).toBe(want));
});
