// Sub-agents, their avatars and chats, the conversation list and the move
// of main-chat messages to a sub-agent.
import { api, request, windowToken, WINDOW_TOKEN_HEADER, parseError } from './client';

export type AgentStatus = 'active' | 'paused' | 'archived' | 'draft' | string;

export interface AgentCounts {
  open_inbox: number;
  snoozed_inbox: number;
  open_questions: number;
  open_items: number;
  waiting: number;
}

export interface Agent {
  id: number;
  slug: string;
  handle: string;
  name: string;
  goal: string;
  responsibilities: string;
  ask_first: string;
  status: AgentStatus;
  chat_task_id: number | null;
  status_note: string;
  last_seen: number | null;
  created: number;
  updated: number;
  avatar: string;
  avatar_url: string | null;
  knowledge_dir: string;
  running: boolean;
  counts?: AgentCounts;
}

export interface RecapTask {
  id: number;
  title: string;
  status: string;
  updated: number;
}

export interface AgentView extends Agent {
  recap: {
    status_note: string;
    since: number | null;
    tasks: RecapTask[];
    log: { ts: number; day: string; time: string | null; text: string }[];
    activity: number;
  };
}

export interface AgentInput {
  name: string;
  goal: string;
  responsibilities: string;
  ask_first: string;
  handle?: string;
  draft?: boolean;
}

export interface ChatMessage {
  id: number;
  task_id: number;
  role: string;
  text: string;
  ts: number;
  event: Record<string, unknown> | null;
}

export interface ChatPage {
  id: number;
  title: string;
  prompt: string;
  status: string;
  messages: ChatMessage[];
}

export interface Conversation {
  key: string;
  kind: 'main' | 'agent';
  slug: string | null;
  handle: string;
  name: string;
  agent_status?: AgentStatus;
  avatar?: string;
  avatar_url?: string | null;
  task_id: number | null;
  status: string;
  running: boolean;
  waiting: number;
  last: { role: string; text: string; ts: number; via: string | null } | null;
  unread: number;
}

export interface MoveResult {
  ok: boolean;
  agent: string;
  count: number;
  divider: ChatMessage;
  chat_task_id: number | null;
}

export interface TaskRow {
  id: number;
  kind: string;
  title: string;
  status: string;
  agent_id: number | null;
  updated: number;
}

const ref = (slug: string) => `/api/agents/${encodeURIComponent(slug)}`;

export const listAgents = (archived: boolean) => api.get<Agent[]>('/api/agents', { query: { archived: archived ? 'true' : 'false' } });
export const getAgent = (slug: string) => api.get<AgentView>(ref(slug));
export const createAgent = (a: AgentInput) => api.post<AgentView>('/api/agents', a);
export const editAgent = (slug: string, changes: Partial<AgentInput>) => request<AgentView>('PATCH', ref(slug), { body: changes });
export type AgentAction = 'pause' | 'resume' | 'archive' | 'activate' | 'seen';
export const actOnAgent = (slug: string, action: AgentAction) => api.post<AgentView>(`${ref(slug)}/${action}`);
export const deleteAgent = (slug: string) => api.del<{ ok: boolean; id: number; slug: string }>(ref(slug));
export const agentChat = (slug: string, limit = 50) => api.get<ChatPage>(`${ref(slug)}/chat`, { query: { limit } });
export const mainChat = (limit = 50) => api.get<ChatPage>('/api/chat', { query: { limit } });
export const conversations = (archived: boolean) =>
  api.get<{ items: Conversation[] }>('/api/conversations', { query: { archived: archived ? 'true' : 'false' } });
export const moveMessages = (ids: number[], agent: string) => api.post<MoveResult>('/api/chat/move', { message_ids: ids, agent });
export const tasks = () => api.get<TaskRow[]>('/api/tasks', { query: { limit: 200 } });


// uploadAvatar: a multipart upload of one image file (the route takes the
// part named "file").
export async function uploadAvatar(slug: string, file: File): Promise<AgentView> {
  const form = new FormData();
  form.append('file', file, file.name);
  const headers: Record<string, string> = { Accept: 'application/json' };
  const token = windowToken();
  if (token) headers[WINDOW_TOKEN_HEADER] = token;
  const res = await fetch(`${ref(slug)}/avatar`, { method: 'POST', body: form, headers, credentials: 'same-origin' });
  const text = await res.text();
  if (!res.ok) throw parseError(res.status, text, res.headers.get('Retry-After'));
  return JSON.parse(text) as AgentView;
}

// removeAvatar: back to the built-in picture (the empty choice).
export const removeAvatar = (slug: string) => request<AgentView>('PATCH', ref(slug), { body: { avatar: '' } });
