// Sub-agents, their avatars and chats, the conversation list and the move
// of main-chat messages to a sub-agent.
import { api, inDesktop, request, windowToken, WINDOW_TOKEN_HEADER, parseError } from './client';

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
    waiting: {
      inbox: { id: number; kind: string; title: string }[];
      questions: { id: number; kind: string; text: string }[];
    };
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


// uploadAvatar: one image file as the agent's picture. A browser sends it
// as a multipart upload (the part named "file"); the desktop window sends
// it in chunks to its upload store, as it sends every file, and then
// commits the upload as the avatar.
export async function uploadAvatar(slug: string, file: Blob & { name?: string }): Promise<AgentView> {
  if (inDesktop()) {
    const up = await api.post<{ id: string; chunk_size: number; max_size: number }>('/api/uploads');
    const size = up.chunk_size > 0 ? up.chunk_size : 1 << 20;
    for (let i = 0, at = 0; at < file.size || i === 0; i++, at += size) {
      await send('PUT', `/api/uploads/${encodeURIComponent(up.id)}/${i}`, file.slice(at, at + size));
    }
    return api.post<AgentView>(`${ref(slug)}/avatar/commit`, { upload_id: up.id });
  }
  const form = new FormData();
  form.append('file', file, file.name ?? 'avatar');
  return send<AgentView>('POST', `${ref(slug)}/avatar`, form);
}

// send: a request whose body is not JSON (form data or raw bytes), with
// the window's token and the client's errors.
async function send<T>(method: string, path: string, body: BodyInit): Promise<T> {
  const headers: Record<string, string> = { Accept: 'application/json' };
  const token = windowToken();
  if (token) headers[WINDOW_TOKEN_HEADER] = token;
  const res = await fetch(path, { method, body, headers, credentials: 'same-origin' });
  const text = await res.text();
  if (!res.ok) throw parseError(res.status, text, res.headers.get('Retry-After'));
  return (text ? JSON.parse(text) : null) as T;
}

// removeAvatar: back to the built-in picture (the empty choice).
export const removeAvatar = (slug: string) => request<AgentView>('PATCH', ref(slug), { body: { avatar: '' } });
