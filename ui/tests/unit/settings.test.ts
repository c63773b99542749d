import { describe, expect, it } from 'vitest';
import { edited, follow, fromDraft, toDraft } from '../../src/views/settings/form';
import type { SchemaField } from '../../src/api/settings';

const field = (type: string, def: unknown = null, key = 'k'): SchemaField => ({
  key,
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

describe('the form after the values were read', () => {
  const fields = [field('bool', false, 'on'), field('int?', null, 'owner'), field('str', 'group', 'reply')];
  // [what a form control wrote before anything was read, the texts last read,
  //  the drafts before, the values read now, the drafts after, the fields edited]
  type Case = [string, Record<string, string | boolean>, Record<string, string | boolean>, Record<string, unknown>, Record<string, string | boolean>, string[]];
  const cases: Case[] = [
    ['the first read fills an empty form', {}, {}, { on: true, owner: 7, reply: 'dm' }, { on: true, owner: '7', reply: 'dm' }, []],
    // A checkbox or select drawn before the values writes its own empty
    // state back into its binding: that is not the owner's edit.
    ['a control that wrote its own state first takes the value read', {}, { on: false, reply: 'group' }, { on: true, owner: null, reply: 'dm' }, { on: true, owner: '', reply: 'dm' }, []],
    ['a change made elsewhere reaches an unedited field', { on: true, owner: '', reply: 'dm' }, { on: true, owner: '', reply: 'dm' }, { on: true, owner: 777, reply: 'dm' }, { on: true, owner: '777', reply: 'dm' }, []],
    ['an edited field keeps what the owner typed', { on: true, owner: '', reply: 'dm' }, { on: true, owner: '5', reply: 'dm' }, { on: true, owner: 777, reply: 'dm' }, { on: true, owner: '5', reply: 'dm' }, ['owner']],
  ];
  it.each(cases)('%s', (_, shown, drafts, read, after, changed) => {
    const s = { ...shown };
    const d = { ...drafts };
    follow(fields, read, d, s);
    expect(d).toEqual(after);
    expect(edited(fields, d, s)).toEqual(changed);
  });
});
