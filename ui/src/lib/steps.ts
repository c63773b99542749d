// Folding a task's record into what the chat shows: its messages in order,
// each turn's steps (tool calls with their results, thinking, the run's
// result) folded under the turn's reply, and its questions where they were
// asked. Pure functions over the shapes the server sends.
import type { Message, Question, Step } from '../api/chat';

export interface ToolFold {
  kind: 'tool';
  key: string;
  name: string;
  summary: string; // one line from the input
  input: string; // the whole input, as JSON text
  result: string | null; // null while the call runs
  error: boolean;
}
export interface ThinkingFold {
  kind: 'thinking';
  key: string;
  text: string;
}
export interface ResultFold {
  kind: 'result';
  key: string;
  ok: boolean;
  text: string;
  durationMs: number | null;
  costUsd: number | null;
}
export interface NoteFold {
  kind: 'note';
  key: string;
  type: string;
  text: string;
}
export type Fold = ToolFold | ThinkingFold | ResultFold | NoteFold;

export type Row =
  | { kind: 'message'; key: string; message: Message; folds: Fold[] }
  | { kind: 'question'; key: string; question: Question }
  | { kind: 'working'; key: string; folds: Fold[] };

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => v !== null && typeof v === 'object' && !Array.isArray(v);

function blocks(payload: unknown): Obj[] {
  if (!isObj(payload)) return [];
  const msg = payload['message'];
  if (!isObj(msg)) return [];
  const content = msg['content'];
  return Array.isArray(content) ? content.filter(isObj) : [];
}

function oneLine(s: string, max = 140): string {
  const line = s.replace(/\s+/g, ' ').trim();
  return line.length > max ? line.slice(0, max - 1) + '…' : line;
}

// The input fields that say most about a call, in the order looked for.
const SUMMARY_KEYS = ['command', 'file_path', 'path', 'pattern', 'url', 'query', 'description', 'prompt', 'name', 'text'];

export function summarize(input: unknown): string {
  if (typeof input === 'string') return oneLine(input);
  if (!isObj(input)) return '';
  for (const k of SUMMARY_KEYS) {
    const v = input[k];
    if (typeof v === 'string' && v.trim()) return oneLine(v);
  }
  for (const v of Object.values(input)) {
    if (typeof v === 'string' && v.trim()) return oneLine(v);
  }
  const all = JSON.stringify(input);
  return all === '{}' ? '' : oneLine(all);
}

function resultText(content: unknown): string {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) {
    return content
      .map((c) => (isObj(c) && typeof c['text'] === 'string' ? c['text'] : ''))
      .filter(Boolean)
      .join('\n');
  }
  if (content === undefined || content === null) return '';
  return JSON.stringify(content);
}

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

// foldSteps: the steps of one turn, in order, as folds. A tool result joins
// the call it answers; steps that say nothing to the owner (the run's start,
// the engine's init, progress ticks) are left out.
export function foldSteps(steps: Step[]): Fold[] {
  const out: Fold[] = [];
  const calls = new Map<string, ToolFold>();
  for (const s of steps) {
    const p = s.payload;
    if (s.type === 'assistant') {
      for (const [i, b] of blocks(p).entries()) {
        if (b['type'] === 'tool_use') {
          const id = typeof b['id'] === 'string' ? b['id'] : `${s.id}.${i}`;
          const name = typeof b['name'] === 'string' && b['name'] ? b['name'] : '?';
          const fold: ToolFold = {
            kind: 'tool',
            key: `t${s.id}.${i}`,
            name,
            summary: summarize(b['input']),
            input: JSON.stringify(b['input'] ?? {}, null, 2),
            result: null,
            error: false,
          };
          calls.set(id, fold);
          out.push(fold);
        } else if (b['type'] === 'thinking' && typeof b['thinking'] === 'string' && b['thinking'].trim()) {
          out.push({ kind: 'thinking', key: `k${s.id}.${i}`, text: b['thinking'] });
        }
      }
    } else if (s.type === 'user') {
      for (const [i, b] of blocks(p).entries()) {
        if (b['type'] !== 'tool_result') continue;
        const id = typeof b['tool_use_id'] === 'string' ? b['tool_use_id'] : '';
        const text = resultText(b['content']);
        const error = Boolean(b['is_error']);
        const call = calls.get(id);
        if (call) {
          call.result = text;
          call.error = error;
        } else {
          out.push({ kind: 'tool', key: `r${s.id}.${i}`, name: '?', summary: '', input: '', result: text, error });
        }
      }
    } else if (s.type === 'result' || s.type.startsWith('result/')) {
      const o = isObj(p) ? p : {};
      const ok = o['subtype'] === 'success' && !o['is_error'];
      out.push({
        kind: 'result',
        key: `s${s.id}`,
        ok,
        text: typeof o['result'] === 'string' ? o['result'] : '',
        durationMs: num(o['duration_ms']),
        costUsd: num(o['total_cost_usd']),
      });
    } else if (s.type === 'rate_limit' || s.type === 'retry_nudge' || s.type === 'reaped') {
      const o = isObj(p) ? p : {};
      const text = typeof o['text'] === 'string' ? o['text'] : typeof o['tool'] === 'string' ? o['tool'] : '';
      out.push({ kind: 'note', key: `n${s.id}`, type: s.type, text });
    }
  }
  return out;
}

// The task's prompt is its first stored message; the main chat's is the
// agent's standing instructions, which the chat does not show.
export function visibleMessages(messages: Message[], prompt: string | null): Message[] {
  const first = messages[0];
  if (prompt !== null && first && first.role === 'user' && first.text === prompt) return messages.slice(1);
  return messages;
}

// buildRows: the chat's rows. A turn starts at an owner's (user) message;
// the steps recorded from then until the next owner's message fold under
// the turn's last reply. Steps of a turn that has no reply yet, and a live
// run's, make a "working" row at the end. Questions sit where they were
// asked (by time).
export function buildRows(messages: Message[], steps: Step[], questions: Question[], live: boolean): Row[] {
  const rows: Row[] = [];
  const sortedSteps = [...steps].sort((a, b) => a.ts - b.ts || a.id - b.id);
  let si = 0;
  // Steps before the first message belong to no turn shown.
  const firstTs = messages[0]?.ts ?? Infinity;
  while (si < sortedSteps.length && sortedSteps[si]!.ts < firstTs) si++;
  let i = 0;
  while (i < messages.length) {
    const m = messages[i]!;
    rows.push({ kind: 'message', key: `m${m.id}`, message: m, folds: [] });
    i++;
    if (m.role !== 'user') continue;
    // The turn: the replies up to the next owner's message.
    const replies: number[] = [];
    while (i < messages.length && messages[i]!.role !== 'user') {
      const r = messages[i]!;
      rows.push({ kind: 'message', key: `m${r.id}`, message: r, folds: [] });
      replies.push(rows.length - 1);
      i++;
    }
    const end = i < messages.length ? messages[i]!.ts : Infinity;
    const turn: Step[] = [];
    while (si < sortedSteps.length && sortedSteps[si]!.ts < end) turn.push(sortedSteps[si++]!);
    const folds = foldSteps(turn);
    const lastReply = replies.length > 0 ? rows[replies[replies.length - 1]!] : undefined;
    const open = end === Infinity && live;
    if (lastReply && lastReply.kind === 'message' && !open) lastReply.folds = folds;
    else if (folds.length > 0 || open) rows.push({ kind: 'working', key: `w${m.id}`, folds });
  }
  // Questions go in by the time they were asked.
  for (const q of [...questions].sort((a, b) => a.created - b.created || a.id - b.id)) {
    const at = rows.findIndex((r) => r.kind === 'message' && r.message.ts > q.created);
    const row: Row = { kind: 'question', key: `q${q.id}`, question: q };
    if (at < 0) {
      // After everything, but before a working row so that the indicator stays last.
      const w = rows.length > 0 && rows[rows.length - 1]!.kind === 'working' ? rows.length - 1 : rows.length;
      rows.splice(w, 0, row);
    } else rows.splice(at, 0, row);
  }
  return rows;
}
