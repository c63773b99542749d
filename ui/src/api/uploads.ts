// Uploading a file into a task's folder. In a browser one multipart request
// whose progress the page shows; in the desktop window (whose bridge takes
// no large bodies) the chunked path: an upload id, chunks of at most 1 MiB,
// then a commit that saves the file as the multipart route would.
import { ApiError, WINDOW_TOKEN_HEADER, api, inDesktop, parseError, windowToken } from './client';

export const MAX_UPLOAD = 26_214_400; // 25 MiB, the server's cap

export interface Uploaded {
  path: string;
  name: string;
  size: number;
  mime?: string;
  kind?: string;
  transcript?: string;
  entry: string;
}

export type Progress = (sent: number, total: number) => void;

function multipart(taskId: number, file: File, kind: string, progress: Progress, signal?: AbortSignal): Promise<Uploaded> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', `/api/tasks/${taskId}/files`);
    xhr.setRequestHeader('Accept', 'application/json');
    const token = windowToken();
    if (token) xhr.setRequestHeader(WINDOW_TOKEN_HEADER, token);
    xhr.upload.onprogress = (e) => progress(e.loaded, e.lengthComputable ? e.total : file.size);
    xhr.onload = () => {
      if (xhr.status >= 200 && xhr.status < 300) {
        try {
          resolve(JSON.parse(xhr.responseText) as Uploaded);
        } catch {
          reject(new ApiError('server', xhr.status, 'bad answer'));
        }
      } else reject(parseError(xhr.status, xhr.responseText, xhr.getResponseHeader('Retry-After')));
    };
    xhr.onerror = () => reject(new ApiError('network', 0, 'network error'));
    xhr.onabort = () => reject(new DOMException('aborted', 'AbortError'));
    signal?.addEventListener('abort', () => xhr.abort());
    const form = new FormData();
    if (kind) form.append('kind', kind);
    form.append('file', file, file.name);
    xhr.send(form);
  });
}

async function putChunk(id: string, index: number, body: Blob, signal?: AbortSignal): Promise<void> {
  const headers: Record<string, string> = { Accept: 'application/json', 'Content-Type': 'application/octet-stream' };
  const token = windowToken();
  if (token) headers[WINDOW_TOKEN_HEADER] = token;
  const res = await fetch(`/api/uploads/${id}/${index}`, { method: 'PUT', headers, body, signal, credentials: 'same-origin' });
  if (!res.ok) throw parseError(res.status, await res.text(), res.headers.get('Retry-After'));
}

async function chunked(taskId: number, file: File, kind: string, progress: Progress, signal?: AbortSignal): Promise<Uploaded> {
  const up = await api.post<{ id: string; chunk_size: number; max_size: number }>('/api/uploads', undefined, { signal });
  const size = up.chunk_size > 0 ? up.chunk_size : 1_048_576;
  let sent = 0;
  for (let i = 0; i * size < file.size || (i === 0 && file.size === 0); i++) {
    const part = file.slice(i * size, Math.min(file.size, (i + 1) * size));
    await putChunk(up.id, i, part, signal);
    sent += part.size;
    progress(sent, file.size);
  }
  return api.post<Uploaded>(`/api/tasks/${taskId}/files/commit`, { upload_id: up.id, name: file.name, kind: kind || null }, { signal });
}

// upload: the file saved into the task's folder. A file over the cap is
// refused here, before any byte is sent.
export function upload(taskId: number, file: File, progress: Progress, kind = '', signal?: AbortSignal): Promise<Uploaded> {
  if (file.size > MAX_UPLOAD) return Promise.reject(new ApiError('detail', 413, 'file too large (max 25 MB)'));
  return inDesktop() ? chunked(taskId, file, kind, progress, signal) : multipart(taskId, file, kind, progress, signal);
}

export const rawURL = (path: string) => '/api/fs/raw?path=' + encodeURIComponent(path);
export const fileURL = (id: string) => '/api/files/' + encodeURIComponent(id);

export interface FileView {
  path: string;
  real: string;
  name: string;
  size: number;
  mime: string;
  truncated: boolean;
  binary: boolean;
  text: string | null;
}
export const viewFile = (path: string) => api.get<FileView>('/api/fs/file', { query: { path } });
