// The task routes: the list with its filters and one task's page.
import { api } from './client';
import type { TaskDetail, TaskView } from './chat';

export interface TaskFilter {
  status?: string; // comma-separated statuses
  q?: string;
  limit?: number;
  before?: number; // a task id: older tasks only
}

export const TASK_STATUSES = ['queued', 'running', 'waiting', 'done', 'failed', 'cancelled'] as const;

export const listTasks = (f: TaskFilter = {}) =>
  api.get<TaskView[]>('/api/tasks', {
    query: { status: f.status || undefined, q: f.q || undefined, limit: f.limit, before: f.before || undefined },
  });
export const taskPage = (id: number, limit?: number, before?: number) =>
  api.get<TaskDetail>(`/api/tasks/${id}`, { query: { limit, before: before || undefined } });
export const sendTaskMessage = (id: number, text: string) => api.post<{ ok: boolean }>(`/api/tasks/${id}/messages`, { text });
