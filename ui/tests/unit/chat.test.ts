import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { LiveEvent } from '../../src/live/events';

// The live client the conversation follows: the test hands it events.
const handlers = new Map<string, ((e: LiveEvent) => void)[]>();
vi.mock('../../src/live', () => ({
  live: () => ({
    on(type: string, fn: (e: LiveEvent) => void) {
      handlers.set(type, [...(handlers.get(type) ?? []), fn]);
      return () => handlers.set(type, (handlers.get(type) ?? []).filter((f) => f !== fn));
    },
    onResync: () => () => {},
  }),
}));
const emit = (e: LiveEvent) => (handlers.get(e.type) ?? []).forEach((fn) => fn(e));

const { agentTarget, mainTarget } = await import('../../src/api/chat');
const { resetClientState } = await import('../../src/api/client');
const { Conversation } = await import('../../src/views/chat/conversation.svelte');
type ChatTarget = import('../../src/api/chat').ChatTarget;
type TaskDetail = import('../../src/api/chat').TaskDetail;

type Sent = { method: string; url: string; body: unknown };

function recordFetch(): Sent[] {
  const sent: Sent[] = [];
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    sent.push({ method: init.method ?? 'GET', url, body: init.body ? JSON.parse(String(init.body)) : undefined });
    return new Response('{}', { status: 200, headers: { 'Content-Type': 'application/json' } });
  });
  return sent;
}

describe('a chat target writes only to its own chat', () => {
  beforeEach(() => resetClientState());
  afterEach(() => vi.unstubAllGlobals());

  const cases: { name: string; target: ChatTarget; base: string }[] = [
    { name: 'the main chat', target: mainTarget, base: '/api/chat' },
    { name: 'an agent by its slug', target: agentTarget('ann'), base: '/api/agents/ann/chat' },
    { name: 'an agent reference that needs escaping', target: agentTarget('a b/c'), base: '/api/agents/a%20b%2Fc/chat' },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const sent = recordFetch();
      await c.target.page(100);
      await c.target.page(50, 812);
      await c.target.send('hello');
      await c.target.setModel('sonnet');
      await c.target.compact();
      await c.target.compact('the budget');
      await c.target.clear();
      expect(sent).toEqual([
        { method: 'GET', url: `${c.base}?limit=100`, body: undefined },
        { method: 'GET', url: `${c.base}?limit=50&before=812`, body: undefined },
        { method: 'POST', url: c.base, body: { text: 'hello' } },
        { method: 'PUT', url: `${c.base}/model`, body: { model: 'sonnet' } },
        { method: 'POST', url: `${c.base}/compact`, body: undefined },
        { method: 'POST', url: `${c.base}/compact`, body: { focus: 'the budget' } },
        { method: 'POST', url: `${c.base}/clear`, body: undefined },
      ]);
    });
  }
});

describe("a conversation follows only its own chat's events", () => {
  const AGENT_CHAT = 7;
  const MAIN_CHAT = 1;
  const page: TaskDetail = {
    id: AGENT_CHAT, kind: 'chat', title: 'Ann', prompt: 'You are Ann', status: 'done', batch: 0, session_id: 's1',
    result: null, created: 1, updated: 1, retry_of: null, agent_id: 3, model: '', agent_slug: 'ann',
    cost_usd: null, turns: null, duration_ms: null, effective_model: '', earlier: false, steps: [], questions: [],
    messages: [{ id: 10, task_id: AGENT_CHAT, role: 'user', text: 'hi Ann', ts: 1, pending: 0, files: null, notify: 0, event: null }],
  };
  const message = (id: number, task: number, text: string): LiveEvent => ({
    type: 'message',
    message: { id, task_id: task, role: 'assistant', text, ts: 2, pending: 0, files: null, notify: 0, event: null },
  });

  it('takes the messages, steps, questions and state of its task and leaves those of the main chat out', async () => {
    handlers.clear();
    const convo = new Conversation(async () => page, true);
    const off = convo.follow();
    await convo.refresh();
    emit(message(11, MAIN_CHAT, 'for the main chat'));
    emit(message(12, AGENT_CHAT, 'for Ann'));
    emit({ type: 'step', task_id: MAIN_CHAT, step: { id: 5, task_id: MAIN_CHAT, ts: 2, type: 'text', payload: {} } });
    emit({ type: 'step', task_id: AGENT_CHAT, step: { id: 6, task_id: AGENT_CHAT, ts: 2, type: 'text', payload: {} } });
    emit({ type: 'question', question: { id: 2, task_id: MAIN_CHAT, kind: 'ask', text: 'main?', options: null, payload: null, answer: null, status: 'open', created: 2, updated: 2 } });
    emit({ type: 'task', task: { ...page, id: MAIN_CHAT, status: 'running', model: 'opus' } });
    expect(convo.messages.map((m) => m.id)).toEqual([10, 12]);
    expect(convo.steps.map((s) => s.id)).toEqual([6]);
    expect(convo.questions).toEqual([]);
    expect([convo.live, convo.task?.model]).toEqual([false, '']);
    emit({ type: 'task', task: { ...page, status: 'running', model: 'haiku' } });
    expect([convo.live, convo.task?.model]).toEqual([true, 'haiku']);
    off();
    emit(message(13, AGENT_CHAT, 'after leaving'));
    expect(convo.messages.map((m) => m.id)).toEqual([10, 12]);
  });
});
