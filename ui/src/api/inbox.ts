// The inbox: what waits for the owner, one entry, the snooze choices and
// the actions on an entry.
import { api } from './client';

export interface InboxEntry {
  key: string;
  source: 'item' | 'question';
  id: number;
  kind: string;
  title: string;
  body: string;
  created: number;
  updated: number;
  status: string;
  snooze_until: number | null;
  outcome: string | null;
  response: string | null;
  task_id?: number | null;
  options?: unknown;
  rank: number;
  actions: string[];
  agent_id: number | null;
  agent_slug: string | null;
  agent_name: string | null;
  agent_status: string | null;
  // agent_draft items: the proposed agent.
  draft?: { id: number; slug: string; name: string; goal: string; handle: string; status: string } | null;
}

export interface InboxView {
  items: InboxEntry[];
  snoozed?: InboxEntry[];
  counts: { open: number; snoozed: number };
}

export interface SnoozePreset {
  key: string;
  until: number;
}

export const listInbox = (agent: string) => api.get<InboxView>('/api/inbox', { query: { agent: agent || undefined } });
export const getEntry = (key: string) => api.get<InboxEntry>(`/api/inbox/${encodeURIComponent(key)}`);
export const snoozePresets = () => api.get<SnoozePreset[]>('/api/inbox/snooze-presets');
export const act = (key: string, action: string, text?: string, until?: number | string) =>
  api.post<InboxEntry>(`/api/inbox/${encodeURIComponent(key)}/act`, { action, text: text ?? null, until: until ?? null });
