// Work items: the checklists of the main agent and of each sub-agent, one
// folder's open items, its log, and adding and editing items.
import { api, request } from './client';

export type ItemState = 'in_progress' | 'waiting' | 'planned' | 'done';
export const ITEM_STATES: ItemState[] = ['in_progress', 'waiting', 'planned', 'done'];

export interface WorkItem {
  line: number;
  key: string;
  title: string;
  state: ItemState | string;
  done: boolean;
  due_at: number | null;
  note: string;
}

export interface OpenFile {
  path: string;
  status: string;
  items: WorkItem[];
  sha: string | null;
}

export interface FolderSummary extends OpenFile {
  agent: { id: number; slug: string; name: string; status: string } | null;
}

export interface LogEntry {
  ts: number;
  day: string;
  time: string | null;
  text: string;
}

export interface ItemPatch {
  title?: string;
  note?: string;
  state?: string;
  due_at?: string | number | null;
}

export const overview = () => api.get<FolderSummary[]>('/api/work');
export const readFolder = (path: string) => api.get<OpenFile>('/api/work', { query: { path } });
export const readLog = (path: string, limit = 50) => api.get<LogEntry[]>('/api/work/log', { query: { path, limit } });
export const addItem = (path: string, title: string, state: string, note: string, due_at: string | null) =>
  api.post<OpenFile>('/api/work/items', { path, title, state, note, due_at });
export const editItem = (path: string, item: Pick<WorkItem, 'line' | 'key'>, patch: ItemPatch) =>
  request<OpenFile>('PATCH', '/api/work/items', { body: { path, line: item.line, key: item.key, ...patch } });
export const setStatus = (path: string, status: string) => api.put<OpenFile>('/api/work/status', { path, status });
