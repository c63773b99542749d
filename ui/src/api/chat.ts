// The main chat's routes and the shapes of a task's page: its messages,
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

// A page of the newest `limit` messages below `before` (0: the newest).
export const chatPage = (limit: number, before = 0) =>
  api.get<TaskDetail>('/api/chat', { query: { limit, before: before || undefined } });
export const sendChat = (text: string) => api.post<Task>('/api/chat', { text });
export const clearChat = () => api.post<Task>('/api/chat/clear');
export const compactChat = (focus?: string) => api.post<Task>('/api/chat/compact', focus ? { focus } : undefined);
export const setChatModel = (model: string) => api.put<Task>('/api/chat/model', { model });
export const markChatSeen = () => api.post<{ ok: boolean }>('/api/chat/seen');
export const models = () => api.get<ModelList>('/api/models');
export const openQuestions = () => api.get<Question[]>('/api/questions');
export const answerQuestion = (qid: number, text: string) => api.post<Question>(`/api/questions/${qid}/answer`, { text });
export const stopTask = (id: number) => api.post<{ ok: boolean }>(`/api/tasks/${id}/stop`);

// A task is live while its run may still write steps.
export const LIVE_STATUSES = new Set(['queued', 'running', 'waiting']);
