import { describe, expect, it } from 'vitest';
import { fromDraft, toDraft } from '../../src/views/settings/form';
import type { SchemaField } from '../../src/api/settings';

const field = (type: string, def: unknown = null): SchemaField => ({
  key: 'k',
  type,
  secret: false,
  secret_leaves: false,
  apply: 'live',
  sensitive: false,
  section: 's',
  label: 'K',
  help: '',
  internal: false,
  choices: null,
  default: def,
});

describe('a setting as form text and back', () => {
  // [type, stored value, its form text, the value sent back]
  const cases: [string, unknown, string | boolean, unknown][] = [
    ['bool', true, true, true],
    ['int', 4, '4', 4],
    ['int?', null, '', null],
    ['str', 'Asia/Tehran', 'Asia/Tehran', 'Asia/Tehran'],
    ['list', ['Read(a)', 'Bash(b)'], 'Read(a)\nBash(b)', ['Read(a)', 'Bash(b)']],
    ['dict', { a: { on: false } }, '{\n  "a": {\n    "on": false\n  }\n}', { a: { on: false } }],
    ['dict?', null, '', null],
  ];
  it.each(cases)('%s', (type, stored, text, back) => {
    const f = field(type);
    expect(toDraft(f, stored)).toEqual(text);
    expect(fromDraft(f, text)).toEqual({ ok: true, value: back });
  });

  it('sends a number that does not read as one as typed, for the server to refuse beside the field', () => {
    expect(fromDraft(field('int'), 'twelve')).toEqual({ ok: true, value: 'twelve' });
    expect(fromDraft(field('int'), ' 12 ')).toEqual({ ok: true, value: 12 });
  });

  it('drops the empty lines of a list, and refuses broken JSON before sending', () => {
    expect(fromDraft(field('list'), 'a\n\n  b  \n')).toEqual({ ok: true, value: ['a', 'b'] });
    expect(fromDraft(field('dict'), '{"a":')).toEqual({ ok: false, error: 'json' });
    expect(fromDraft(field('dict'), '')).toEqual({ ok: true, value: {} });
  });
});
