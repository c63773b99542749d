// The owner's search over chats, tasks, inbox items and wiki pages.
import { api } from './client';

export type HitKind = 'message' | 'task' | 'inbox' | 'wiki';

export interface Hit {
  kind: HitKind;
  id: number;
  // Where it opens: a message's task and id, a task, an inbox item, a wiki
  // page and the line of its first match.
  open: { task_id?: number; message_id?: number; chat?: boolean; agent?: string; inbox_id?: number; path?: string; line?: number };
  title: string;
  snippet: string;
  marks: [number, number][];
  ts: number;
}

export interface Found {
  results: Hit[];
  cursor: string | null;
  // While the index is being built: how far it has come.
  indexing: { done: number; total: number } | null;
}

export const search = (q: string, signal?: AbortSignal, limit = 20) =>
  api.get<Found>('/api/search', { query: { q, limit }, signal });
