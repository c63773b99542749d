// Direction controls in names: split into plain runs and visible marks.
import { describe, expect, test } from 'vitest';
import { plainName, splitBidi, type NamePart } from '../../src/lib/bidi';

const RLO = { mark: 'RLO', code: 'U+202E' };

describe('a name split into runs and marks', () => {
  const cases: [string, string, NamePart[], string][] = [
    ['plain text', 'invoice.pdf', ['invoice.pdf'], 'invoice.pdf'],
    ['empty', '', [], ''],
    ['Persian with its own marks (LRM, RLM, ZWNJ) untouched', 'فاکتور\u200Fنامه\u200C\u200E', ['فاکتور\u200Fنامه\u200C\u200E'], 'فاکتور\u200Fنامه\u200C\u200E'],
    ['an override inside a file name', 'invoice\u202Efdp.exe', ['invoice', RLO, 'fdp.exe'], 'invoice⟨RLO⟩fdp.exe'],
    ['at the start and the end', '\u202Eab\u202C', [RLO, 'ab', { mark: 'PDF', code: 'U+202C' }], '⟨RLO⟩ab⟨PDF⟩'],
    ['two in a row', 'a\u2067\u2069b', ['a', { mark: 'RLI', code: 'U+2067' }, { mark: 'PDI', code: 'U+2069' }, 'b'], 'a⟨RLI⟩⟨PDI⟩b'],
    [
      'every control',
      '\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069',
      ['LRE', 'RLE', 'PDF', 'LRO', 'RLO', 'LRI', 'RLI', 'FSI', 'PDI'].map((mark, i) => ({
        mark,
        code: 'U+' + (i < 5 ? 0x202a + i : 0x2066 + i - 5).toString(16).toUpperCase(),
      })),
      '⟨LRE⟩⟨RLE⟩⟨PDF⟩⟨LRO⟩⟨RLO⟩⟨LRI⟩⟨RLI⟩⟨FSI⟩⟨PDI⟩',
    ],
    ['the neighbours of the ranges stay text', '\u2029\u202F\u2065\u206A', ['\u2029\u202F\u2065\u206A'], '\u2029\u202F\u2065\u206A'],
    ['a character outside the basic plane beside a control', '😀\u202E😀', ['😀', RLO, '😀'], '😀⟨RLO⟩😀'],
  ];
  test.each(cases)('%s', (_, text, parts, plain) => {
    expect(splitBidi(text)).toEqual(parts);
    expect(plainName(text)).toBe(plain);
    // Nothing of the text is lost: the runs are the text without its controls.
    expect(parts.filter((p) => typeof p === 'string').join('')).toBe(text.replace(/[\u202A-\u202E\u2066-\u2069]/g, ''));
  });
});
