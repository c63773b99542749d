// The chats' routes (the main chat's and each sub-agent's) and the shapes of a task's page: its messages,
// the steps its runs recorded and the questions they asked.
import { api } from './client';

export interface FileRef {
  id: string;
  name: string;
  mime: string;
  size: number;
}

export interface Message {
  id: number;
  task_id: number;
  role: 'user' | 'assistant' | 'system' | string;
  text: string;
  ts: number;
  pending: number | boolean;
  files: FileRef[] | null;
  notify: number | boolean;
  event: Record<string, unknown> | null;
}

export interface Step {
  id: number;
  task_id: number;
  ts: number;
  type: string;
  payload: unknown;
}

export interface Question {
  id: number;
  task_id: number;
  kind: string;
  text: string;
  options: string[] | null;
  payload: unknown;
  answer: string | null;
  status: 'open' | 'answered' | string;
  created: number;
  updated: number;
}

export interface Task {
  id: number;
  kind: string;
  title: string;
  prompt: string;
  status: string;
  batch: number;
  session_id: string | null;
  result: string | null;
  created: number;
  updated: number;
  retry_of: number | null;
  agent_id: number | null;
  model: string;
  agent_slug: string | null;
}

export interface TaskView extends Task {
  cost_usd: number | null;
  turns: number | null;
  duration_ms: number | null;
}

export interface TaskDetail extends TaskView {
  messages: Message[];
  steps: Step[];
  questions: Question[];
  effective_model: string;
  earlier?: boolean;
}

export interface ModelList {
  default: string;
  models: { value: string; label: string; provider: string }[];
  source: string;
  stale: boolean;
}

// A chat the chat view shows: the main chat or one sub-agent's own chat.
// Both answer with the same shapes (a task's page, its Task); each has its
// own routes, and the view writes only through the target it was given.
export interface ChatTarget {
  kind: 'main' | 'agent';
  slug: string | null;
  // A page of the newest `limit` messages below `before` (0: the newest).
  page(limit: number, before?: number): Promise<TaskDetail>;
  send(text: string): Promise<Task>;
  clear(): Promise<Task>;
  compact(focus?: string): Promise<Task>;
  setModel(model: string): Promise<Task>;
}

const pageQuery = (limit: number, before = 0) => ({ query: { limit, before: before || undefined } });
const focusBody = (focus?: string) => (focus ? { focus } : undefined);

export const mainTarget: ChatTarget = {
  kind: 'main',
  slug: null,
  page: (limit, before) => api.get<TaskDetail>('/api/chat', pageQuery(limit, before)),
  send: (text) => api.post<Task>('/api/chat', { text }),
  clear: () => api.post<Task>('/api/chat/clear'),
  compact: (focus) => api.post<Task>('/api/chat/compact', focusBody(focus)),
  setModel: (model) => api.put<Task>('/api/chat/model', { model }),
};

// agentTarget: the chat of the sub-agent with this slug (or id in digits).
export function agentTarget(slug: string): ChatTarget {
  const a = encodeURIComponent(slug);
  return {
    kind: 'agent',
    slug,
    page: (limit, before) => api.get<TaskDetail>(`/api/agents/${a}/chat`, pageQuery(limit, before)),
    send: (text) => api.post<Task>(`/api/agents/${a}/chat`, { text }),
    clear: () => api.post<Task>(`/api/agents/${a}/chat/clear`),
    compact: (focus) => api.post<Task>(`/api/agents/${a}/chat/compact`, focusBody(focus)),
    setModel: (model) => api.put<Task>(`/api/agents/${a}/chat/model`, { model }),
  };
}

// The main chat counts as read; an agent's chat is read with its page
// (POST /api/agents/{slug}/seen, which the agent's page sends once it has
// what happened since the visit before).
export const markChatSeen = () => api.post<{ ok: boolean }>('/api/chat/seen');
export const models = () => api.get<ModelList>('/api/models');
export const openQuestions = () => api.get<Question[]>('/api/questions');
export const answerQuestion = (qid: number, text: string) => api.post<Question>(`/api/questions/${qid}/answer`, { text });
export const stopTask = (id: number) => api.post<{ ok: boolean }>(`/api/tasks/${id}/stop`);

// A task is live while its run may still write steps.
export const LIVE_STATUSES = new Set(['queued', 'running', 'waiting']);
