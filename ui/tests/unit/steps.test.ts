// Folding a task's record into chat rows: tool calls with their results,
// errors, thinking and the result under the turn's reply; questions where
// they were asked; a live turn's steps in the working row.
import { describe, expect, test } from 'vitest';
import { buildRows, foldSteps, summarize, visibleMessages } from '../../src/lib/steps';
import type { Message, Question, Step } from '../../src/api/chat';

let ids = 0;
const msg = (role: string, text: string, ts: number): Message => ({
  id: ++ids, task_id: 1, role, text, ts, pending: 0, files: null, notify: 0, event: null,
});
const step = (type: string, payload: unknown, ts: number): Step => ({ id: ++ids, task_id: 1, ts, type, payload });
const use = (id: string, name: string, input: unknown, ts: number) =>
  step('assistant', { type: 'assistant', message: { content: [{ type: 'tool_use', id, name, input }] } }, ts);
const result = (id: string, content: unknown, ts: number, is_error = false) =>
  step('user', { type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: id, content, is_error }] } }, ts);
const question = (id: number, created: number, status = 'open'): Question => ({
  id, task_id: 1, kind: 'question', text: 'which?', options: ['a', 'b'], payload: null, answer: null, status, created, updated: created,
});

describe('foldSteps', () => {
  test('a tool call takes its result; an error is marked; the start and init steps are left out', () => {
    const folds = foldSteps([
      step('start', { resume: false }, 1),
      step('system/init', { type: 'system', subtype: 'init' }, 2),
      use('t1', 'Bash', { command: 'ls\n  -la', description: 'list' }, 3),
      use('t2', 'Read', { file_path: '/etc/hosts' }, 4),
      result('t2', [{ type: 'text', text: 'no' }, { type: 'text', text: 'access' }], 5, true),
      result('t1', 'a\nb', 6),
      step('assistant', { message: { content: [{ type: 'thinking', thinking: 'hmm' }, { type: 'text', text: 'hi' }] } }, 7),
      step('result/success', { type: 'result', subtype: 'success', is_error: false, result: 'ok', duration_ms: 1500, total_cost_usd: 0.01 }, 8),
    ]);
    expect(folds.map((f) => f.kind)).toEqual(['tool', 'tool', 'thinking', 'result']);
    expect(folds[0]).toMatchObject({ name: 'Bash', summary: 'ls -la', result: 'a\nb', error: false });
    expect(folds[1]).toMatchObject({ name: 'Read', summary: '/etc/hosts', result: 'no\naccess', error: true });
    expect(folds[3]).toMatchObject({ ok: true, durationMs: 1500, costUsd: 0.01 });
  });

  test('a call without its result yet is running; a result without its call still shows', () => {
    const folds = foldSteps([use('t1', 'Bash', { command: 'sleep 9' }, 1), result('zz', 'orphan', 2)]);
    expect(folds.map((f) => (f.kind === 'tool' ? [f.name, f.result] : f.kind))).toEqual([['Bash', null], ['?', 'orphan']]);
  });

  test('a failed result is not ok', () => {
    const [f] = foldSteps([step('result/error_max_turns', { subtype: 'error_max_turns', is_error: true, result: 'too many' }, 1)]);
    expect(f).toMatchObject({ kind: 'result', ok: false, text: 'too many' });
  });

  test.each([
    [{ command: 'echo hi' }, 'echo hi'],
    [{ pattern: '*.ts', path: '/src' }, '/src'],
    [{ other: 'value' }, 'value'],
    [{ n: 1 }, '{"n":1}'],
    [{}, ''],
    ['plain', 'plain'],
    [{ command: 'x'.repeat(500) }, 'x'.repeat(139) + '…'],
  ])('summary of %j', (input, want) => expect(summarize(input)).toBe(want));
});

describe('buildRows', () => {
  test("each turn's steps fold under its last reply, not under the next turn's", () => {
    const m1 = msg('user', 'first', 10);
    const r1 = msg('assistant', 'one', 14);
    const r2 = msg('assistant', 'two', 15);
    const m2 = msg('user', 'second', 20);
    const r3 = msg('assistant', 'three', 24);
    const steps = [use('a', 'Bash', { command: 'a' }, 11), result('a', 'ok', 12), use('b', 'Grep', { pattern: 'b' }, 21)];
    const rows = buildRows([m1, r1, r2, m2, r3], steps, [], false);
    expect(rows.map((r) => (r.kind === 'message' ? [r.message.text, r.folds.length] : r.kind))).toEqual([
      ['first', 0], ['one', 0], ['two', 1], ['second', 0], ['three', 1],
    ]);
  });

  test("a live turn's steps make the working row, even after a first reply", () => {
    const rows = buildRows([msg('user', 'go', 10), msg('assistant', 'on it', 11)], [use('a', 'Bash', { command: 'a' }, 12)], [], true);
    expect(rows.map((r) => r.kind)).toEqual(['message', 'message', 'working']);
    expect(rows[2]!.kind === 'working' && rows[2]!.folds.length).toBe(1);
  });

  test('an ended turn without a reply keeps its steps in a row of their own', () => {
    const rows = buildRows([msg('user', 'go', 10)], [use('a', 'Bash', { command: 'a' }, 12)], [], false);
    expect(rows.map((r) => r.kind)).toEqual(['message', 'working']);
  });

  test('questions sit where they were asked, before the working row', () => {
    const a = msg('user', 'go', 10);
    const b = msg('assistant', 'asked', 30);
    const rows = buildRows([a, b, msg('user', 'again', 40)], [], [question(1, 20), question(2, 50)], true);
    expect(rows.map((r) => r.key)).toEqual([`m${a.id}`, 'q1', `m${b.id}`, expect.stringMatching(/^m/), 'q2', expect.stringMatching(/^w/)]);
  });

  test('steps older than the first message fetched belong to no row', () => {
    const rows = buildRows([msg('user', 'late', 100), msg('assistant', 'r', 101)], [use('old', 'Bash', {}, 5)], [], false);
    expect(rows.every((r) => r.kind !== 'message' || r.folds.length === 0)).toBe(true);
  });

  test("the main chat's prompt is not shown; another first message is", () => {
    const p = msg('user', 'standing orders', 1);
    const o = msg('user', 'hi', 2);
    expect(visibleMessages([p, o], 'standing orders')).toEqual([o]);
    expect(visibleMessages([p, o], null)).toEqual([p, o]);
    expect(visibleMessages([o], 'standing orders')).toEqual([o]);
  });
});
