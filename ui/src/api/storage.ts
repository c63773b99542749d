// Disk use of the conversations and the deletion of what they hold: stored
// attachments, uploads and the files the agent made in its task folders.
import { api } from './client';

export interface StoredFile {
  kind: 'sent' | 'upload' | 'made' | string;
  id?: string;
  path?: string;
  name: string;
  mime: string;
  size: number;
  ts: number;
  task_id: number;
}

export interface OwnerFiles {
  media: StoredFile[];
  artifacts: StoredFile[];
  media_bytes: number;
  artifact_bytes: number;
  media_count: number;
  artifact_count: number;
  truncated: boolean;
}

export interface StorageOwner {
  slug: string;
  name: string;
  agent_id: number | null;
  media_bytes: number;
  artifact_bytes: number;
  media_count: number;
  artifact_count: number;
}

export interface StorageSummary {
  owners: StorageOwner[];
  bytes: number;
  count: number;
}

export type ClearKind = 'media' | 'artifacts' | 'all';

export const storage = () => api.get<StorageSummary>('/api/storage');
export const ownerFiles = (slug: string) =>
  slug === 'main' ? api.get<OwnerFiles>('/api/chat/files') : api.get<OwnerFiles>(`/api/agents/${encodeURIComponent(slug)}/files`);
// One file: a stored attachment by its id, a task-folder file by its path.
export const deleteFile = (f: StoredFile) =>
  f.id ? api.del<{ ok: true }>(`/api/files/${encodeURIComponent(f.id)}`) : api.del<{ ok: true }>('/api/fs/file', { query: { path: f.path ?? '' } });
export const clearFiles = (owner: string, kind: ClearKind) =>
  api.post<{ bytes: number; deleted: number }>('/api/storage/clear', undefined, { query: { owner, kind } });
