import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError, WINDOW_TOKEN_HEADER, parseError, request, resetClientState, setHooks } from '../../src/api/client';

describe('parseError', () => {
  const cases: { name: string; status: number; body: string; retry?: string; kind: string; detail?: string; fields?: Record<string, string>; wait?: number }[] = [
    {
      name: 'a 422 list puts each message under its field',
      status: 422,
      body: JSON.stringify({ detail: [
        { type: 'string_type', loc: ['body', 'step'], msg: 'Input should be a valid string', input: 5 },
        { type: 'too_long', loc: ['body', 'tags', 3], msg: 'List should have at most 2 items', input: [] },
        { type: 'missing', loc: ['query', 'range'], msg: 'Field required', input: null },
      ] }),
      kind: 'fields',
      fields: { step: 'Input should be a valid string', tags: 'List should have at most 2 items', range: 'Field required' },
    },
    {
      name: 'a 422 errors object (the remote-access form) maps fields too',
      status: 422,
      body: JSON.stringify({ errors: { domain: 'enter a domain', staging: 'must be a boolean' } }),
      kind: 'fields',
      fields: { domain: 'enter a domain', staging: 'must be a boolean' },
    },
    { name: 'a 422 text detail is a notice', status: 422, body: '{"detail":"password must be at least 10 characters"}', kind: 'detail', detail: 'password must be at least 10 characters' },
    { name: 'a 401 asks for the sign-in page', status: 401, body: '{"detail":"unauthorized"}', kind: 'unauthorized' },
    { name: 'reauth_required', status: 403, body: '{"detail":"reauth_required"}', kind: 'reauth' },
    { name: 'another 403 is a plain notice', status: 403, body: '{"detail":"origin not allowed"}', kind: 'detail', detail: 'origin not allowed' },
    { name: 'safe mode', status: 503, body: '{"detail":"safe mode: the API is read-only"}', kind: 'safe' },
    { name: 'a throttled sign-in carries its wait', status: 429, body: '{"detail":"too many attempts, try again later"}', retry: '17', kind: 'throttled', wait: 17 },
    { name: 'a throttle without Retry-After waits a second', status: 429, body: '{}', kind: 'throttled', wait: 1 },
    { name: 'the plain 500 text', status: 500, body: 'Internal Server Error', kind: 'server', detail: 'Internal Server Error' },
    { name: 'a 404 with a detail', status: 404, body: '{"detail":"automatic updates are not part of this agent"}', kind: 'detail', detail: 'automatic updates are not part of this agent' },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const e = parseError(c.status, c.body, c.retry ?? null);
      expect(e).toBeInstanceOf(ApiError);
      expect(e.kind).toBe(c.kind);
      expect(e.status).toBe(c.status);
      if (c.detail !== undefined) expect(e.detail).toBe(c.detail);
      if (c.fields) expect(e.fields).toEqual(c.fields);
      if (c.wait !== undefined) expect(e.retryAfter).toBe(c.wait);
    });
  }
});

type Call = { url: string; init: RequestInit };

function fakeFetch(answers: (Response | Error)[]): { calls: Call[] } {
  const calls: Call[] = [];
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    calls.push({ url, init });
    const a = answers.shift();
    if (!a) throw new Error('no answer left');
    if (a instanceof Error) throw a;
    return a;
  });
  return { calls };
}

const json = (status: number, body: unknown, headers: Record<string, string> = {}) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json', ...headers } });

function desktopPage(token: string | undefined) {
  const attrs = new Set<string>(['data-kelmo-desktop']);
  vi.stubGlobal('document', { documentElement: { hasAttribute: (n: string) => attrs.has(n) } });
  vi.stubGlobal('__kelmoAgentWindowToken', token);
}

describe('request', () => {
  beforeEach(() => resetClientState());
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it('sends the session cookie and a JSON body, and reads the JSON answer', async () => {
    const f = fakeFetch([json(200, { ok: true })]);
    const out = await request<{ ok: boolean }>('POST', '/api/login', { body: { password: 'x' } });
    expect(out).toEqual({ ok: true });
    expect(f.calls[0]!.init.credentials).toBe('same-origin');
    expect(f.calls[0]!.init.body).toBe('{"password":"x"}');
    expect((f.calls[0]!.init.headers as Record<string, string>)['Content-Type']).toBe('application/json');
  });

  it('adds the window token to every state-changing request in the desktop window, never to reads', async () => {
    desktopPage('tok-123');
    const f = fakeFetch([json(200, {}), json(200, {}), json(200, {}), json(200, {}), json(200, {})]);
    for (const m of ['POST', 'PUT', 'DELETE', 'PATCH', 'GET']) await request(m, '/api/x');
    const sent = f.calls.map((c) => (c.init.headers as Record<string, string>)[WINDOW_TOKEN_HEADER]);
    expect(sent).toEqual(['tok-123', 'tok-123', 'tok-123', 'tok-123', undefined]);
  });

  it('sends no window token outside the desktop window, even when a page script set one', async () => {
    vi.stubGlobal('document', { documentElement: { hasAttribute: () => false } });
    vi.stubGlobal('__kelmoAgentWindowToken', 'planted');
    const f = fakeFetch([json(200, {})]);
    await request('POST', '/api/x');
    expect((f.calls[0]!.init.headers as Record<string, string>)[WINDOW_TOKEN_HEADER]).toBeUndefined();
  });

  it('a 401 sends the app to the sign-in page, except on the sign-in routes', async () => {
    const unauthorized = vi.fn();
    setHooks({ unauthorized });
    fakeFetch([json(401, { detail: 'unauthorized' }), json(401, { detail: 'unauthorized' })]);
    await expect(request('GET', '/api/status')).rejects.toMatchObject({ kind: 'unauthorized' });
    expect(unauthorized).toHaveBeenCalledTimes(1);
    await expect(request('POST', '/api/login', { quiet401: true })).rejects.toMatchObject({ kind: 'unauthorized' });
    expect(unauthorized).toHaveBeenCalledTimes(1);
  });

  it('a lost network raises the offline bar once and the next answer clears it', async () => {
    const offline = vi.fn();
    setHooks({ offline });
    fakeFetch([new TypeError('Failed to fetch'), new TypeError('Failed to fetch'), json(200, [])]);
    await expect(request('GET', '/api/status')).rejects.toMatchObject({ kind: 'network' });
    await expect(request('GET', '/api/status')).rejects.toMatchObject({ kind: 'network' });
    await request('GET', '/api/status');
    expect(offline.mock.calls).toEqual([[true], [false]]);
  });

  it('a re-auth answer asks for the password and sends the request once more', async () => {
    const reauth = vi.fn(async () => true);
    setHooks({ reauth });
    const f = fakeFetch([json(403, { detail: 'reauth_required' }), json(200, { ok: true })]);
    await expect(request('PUT', '/api/access', { body: { domain: 'a.example' } })).resolves.toEqual({ ok: true });
    expect(reauth).toHaveBeenCalledTimes(1);
    expect(f.calls.map((c) => c.init.body)).toEqual(['{"domain":"a.example"}', '{"domain":"a.example"}']);
  });

  it('a refused re-auth ends with the reauth error, asked only once', async () => {
    const reauth = vi.fn(async () => false);
    setHooks({ reauth });
    fakeFetch([json(403, { detail: 'reauth_required' })]);
    await expect(request('POST', '/api/password', { body: {} })).rejects.toMatchObject({ kind: 'reauth' });
    expect(reauth).toHaveBeenCalledTimes(1);
  });

  it('safe mode raises the read-only banner', async () => {
    const safeMode = vi.fn();
    setHooks({ safeMode });
    fakeFetch([json(503, { detail: 'safe mode: the API is read-only' })]);
    await expect(request('POST', '/api/setup/progress')).rejects.toMatchObject({ kind: 'safe' });
    expect(safeMode).toHaveBeenCalledOnce();
  });

  it('writes the query in the address', async () => {
    const f = fakeFetch([json(200, {})]);
    await request('GET', '/api/system', { query: { range: '24h', skip: undefined } });
    expect(f.calls[0]!.url).toBe('/api/system?range=24h');
  });
});
