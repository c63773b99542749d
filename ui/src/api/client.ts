// The one HTTP client of the app: every call goes through request(), which
// sends the session cookie, adds the desktop window's token to requests that
// change state, and turns every failure into an ApiError the views show.

import type { FieldErrorItem } from './types';

export type ErrorKind =
  | 'fields' // 422 with errors per field
  | 'detail' // an answer with a text detail
  | 'unauthorized' // 401: the sign-in page
  | 'reauth' // 403 reauth_required
  | 'safe' // the server runs read-only
  | 'throttled' // 429, with the wait in seconds
  | 'network' // no answer at all
  | 'server'; // a 5xx without an envelope

export class ApiError extends Error {
  readonly kind: ErrorKind;
  readonly status: number;
  readonly detail: string;
  readonly fields: Record<string, string>;
  readonly retryAfter: number;
  // The answer's parsed body (a 409's conflict body, for one).
  body: unknown = null;
  constructor(kind: ErrorKind, status: number, detail: string, fields: Record<string, string> = {}, retryAfter = 0) {
    super(detail || kind);
    this.kind = kind;
    this.status = status;
    this.detail = detail;
    this.fields = fields;
    this.retryAfter = retryAfter;
  }
}

export const WINDOW_TOKEN_HEADER = 'X-Kelmo-Window-Token';

// The field name of a validation item: the last text of its location after
// "body", "query" or "path".
function fieldOf(item: FieldErrorItem): string {
  const loc = Array.isArray(item.loc) ? item.loc : [];
  for (let i = loc.length - 1; i >= 1; i--) {
    const part = loc[i];
    if (typeof part === 'string') return part;
  }
  return typeof loc[0] === 'string' ? loc[0] : '';
}

// parseError: the ApiError of a failed answer's status, body text and
// Retry-After header.
export function parseError(status: number, text: string, retryAfter: string | null): ApiError {
  let body: unknown = null;
  try {
    body = text ? JSON.parse(text) : null;
  } catch {
    body = null;
  }
  const obj = body !== null && typeof body === 'object' && !Array.isArray(body) ? (body as Record<string, unknown>) : null;
  const detail = obj?.['detail'];
  const fields: Record<string, string> = {};
  let message = typeof detail === 'string' ? detail : '';
  if (Array.isArray(detail)) {
    for (const item of detail as FieldErrorItem[]) {
      if (!item || typeof item.msg !== 'string') continue;
      const key = fieldOf(item);
      if (!(key in fields)) fields[key] = item.msg;
    }
  }
  const errors = obj?.['errors'];
  if (errors !== null && typeof errors === 'object' && !Array.isArray(errors)) {
    for (const [k, v] of Object.entries(errors as Record<string, unknown>)) {
      if (typeof v === 'string' && !(k in fields)) fields[k] = v;
    }
  }
  const err = classify(status, text, message, fields, retryAfter);
  err.body = body;
  return err;
}

function classify(status: number, text: string, message: string, fields: Record<string, string>, retryAfter: string | null): ApiError {
  if (status === 401) return new ApiError('unauthorized', status, message || 'unauthorized');
  if (status === 403 && message === 'reauth_required') return new ApiError('reauth', status, message);
  if (status === 503 && message.startsWith('safe mode')) return new ApiError('safe', status, message);
  if (status === 429) {
    const wait = Number.parseInt(retryAfter ?? '', 10);
    return new ApiError('throttled', status, message, {}, Number.isFinite(wait) && wait > 0 ? wait : 1);
  }
  if (Object.keys(fields).length > 0) return new ApiError('fields', status, message, fields);
  if (message) return new ApiError('detail', status, message);
  if (status >= 500) return new ApiError('server', status, text.slice(0, 200) || String(status));
  return new ApiError('detail', status, text.slice(0, 200) || String(status));
}

export interface Hooks {
  // A 401 from any route but the sign-in ones.
  unauthorized(): void;
  // The server could not be reached, or answered again after that.
  offline(down: boolean): void;
  // A write was refused because the server runs read-only.
  safeMode(): void;
  // A route needs a fresh password: resolves true once re-authenticated.
  reauth(): Promise<boolean>;
}

const noHooks: Hooks = {
  unauthorized() {},
  offline() {},
  safeMode() {},
  reauth: async () => false,
};

let hooks: Hooks = noHooks;

export function setHooks(h: Partial<Hooks>): void {
  hooks = { ...noHooks, ...h };
}

// The desktop window marks its page and hands it a token for requests that
// change state; a browser has neither.
export function inDesktop(): boolean {
  return typeof document !== 'undefined' && document.documentElement.hasAttribute('data-kelmo-desktop');
}

export function windowToken(): string {
  if (!inDesktop()) return '';
  const w = globalThis as unknown as { __kelmoAgentWindowToken?: unknown };
  return typeof w.__kelmoAgentWindowToken === 'string' ? w.__kelmoAgentWindowToken : '';
}

const SAFE_METHODS = new Set(['GET', 'HEAD', 'OPTIONS']);

export interface RequestOptions {
  body?: unknown;
  query?: Record<string, string | number | undefined>;
  signal?: AbortSignal;
  // Sign-in routes answer 401 for a wrong password: no redirect then.
  quiet401?: boolean;
  // Set by the retry after a re-authentication.
  noReauth?: boolean;
}

let online = true;

function markOnline(up: boolean): void {
  if (online === up) return;
  online = up;
  hooks.offline(!up);
}

export async function request<T>(method: string, path: string, opts: RequestOptions = {}): Promise<T> {
  let url = path;
  if (opts.query) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(opts.query)) if (v !== undefined) q.set(k, String(v));
    const s = q.toString();
    if (s) url += '?' + s;
  }
  const headers: Record<string, string> = { Accept: 'application/json' };
  let body: string | undefined;
  if (opts.body !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(opts.body);
  }
  if (!SAFE_METHODS.has(method)) {
    const token = windowToken();
    if (token) headers[WINDOW_TOKEN_HEADER] = token;
  }
  let res: Response;
  try {
    res = await fetch(url, { method, headers, body, credentials: 'same-origin', signal: opts.signal, cache: 'no-store' });
  } catch (e) {
    if (opts.signal?.aborted) throw e;
    markOnline(false);
    throw new ApiError('network', 0, e instanceof Error ? e.message : String(e));
  }
  markOnline(true);
  const text = await res.text();
  if (res.ok) {
    if (!text) return null as T;
    return JSON.parse(text) as T;
  }
  const err = parseError(res.status, text, res.headers.get('Retry-After'));
  if (err.kind === 'unauthorized' && !opts.quiet401) hooks.unauthorized();
  if (err.kind === 'safe') hooks.safeMode();
  if (err.kind === 'reauth' && !opts.noReauth) {
    if (await hooks.reauth()) return request<T>(method, path, { ...opts, noReauth: true });
  }
  throw err;
}

export const api = {
  get: <T>(path: string, opts?: RequestOptions) => request<T>('GET', path, opts),
  post: <T>(path: string, body?: unknown, opts?: RequestOptions) => request<T>('POST', path, { ...opts, body }),
  put: <T>(path: string, body?: unknown, opts?: RequestOptions) => request<T>('PUT', path, { ...opts, body }),
  patch: <T>(path: string, body?: unknown, opts?: RequestOptions) => request<T>('PATCH', path, { ...opts, body }),
  del: <T>(path: string, opts?: RequestOptions) => request<T>('DELETE', path, opts),
};

// Test seam: forget the online state between cases.
export function resetClientState(): void {
  online = true;
  hooks = noHooks;
}
