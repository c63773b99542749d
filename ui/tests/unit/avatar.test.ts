import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { uploadAvatar } from '../../src/api/agents';
import { ApiError, WINDOW_TOKEN_HEADER, resetClientState } from '../../src/api/client';

type Call = { url: string; method: string; headers: Record<string, string>; body: unknown };

function fakeFetch(answer: (c: Call) => Response): Call[] {
  const calls: Call[] = [];
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    const c = { url, method: init.method ?? 'GET', headers: (init.headers ?? {}) as Record<string, string>, body: init.body };
    calls.push(c);
    return answer(c);
  });
  return calls;
}

const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status });
const agent = { id: 1, slug: 'ann', avatar_url: '/api/agents/1/avatar?v=x' };

function desktopPage(token: string) {
  vi.stubGlobal('document', { documentElement: { hasAttribute: (n: string) => n === 'data-kelmo-desktop' } });
  vi.stubGlobal('__kelmoAgentWindowToken', token);
}

// n bytes counting up, so that every chunk's place can be checked.
const image = (n: number) => new Blob([Uint8Array.from({ length: n }, (_, i) => i % 251)]);

describe('uploadAvatar', () => {
  beforeEach(() => resetClientState());
  afterEach(() => vi.unstubAllGlobals());

  it('a browser sends one multipart upload with the file part', async () => {
    const calls = fakeFetch(() => json(200, agent));
    const a = await uploadAvatar('ann', new File([image(10)], 'me.png', { type: 'image/png' }));
    expect(a.slug).toBe('ann');
    expect(calls).toHaveLength(1);
    expect(calls[0]!.method).toBe('POST');
    expect(calls[0]!.url).toBe('/api/agents/ann/avatar');
    const form = calls[0]!.body as FormData;
    expect((form.get('file') as File).name).toBe('me.png');
    expect(calls[0]!.headers[WINDOW_TOKEN_HEADER]).toBeUndefined();
  });

  it('the desktop window sends chunks of the size the store names, in order, then commits them, every request with its token', async () => {
    desktopPage('tok');
    const calls = fakeFetch((c) => {
      if (c.url === '/api/uploads') return json(200, { id: 'ab'.repeat(16), chunk_size: 4, max_size: 100 });
      if (c.url.endsWith('/commit')) return json(200, agent);
      return json(200, { index: 0, size: 4, total: 4 });
    });
    await uploadAvatar('ann', image(10));
    expect(calls.map((c) => `${c.method} ${c.url}`)).toEqual([
      'POST /api/uploads',
      `PUT /api/uploads/${'ab'.repeat(16)}/0`,
      `PUT /api/uploads/${'ab'.repeat(16)}/1`,
      `PUT /api/uploads/${'ab'.repeat(16)}/2`,
      'POST /api/agents/ann/avatar/commit',
    ]);
    const chunks = await Promise.all(calls.slice(1, 4).map(async (c) => Array.from(new Uint8Array(await (c.body as Blob).arrayBuffer()))));
    expect(chunks).toEqual([[0, 1, 2, 3], [4, 5, 6, 7], [8, 9]]);
    expect(JSON.parse(calls[4]!.body as string)).toEqual({ upload_id: 'ab'.repeat(16) });
    for (const c of calls) expect(c.headers[WINDOW_TOKEN_HEADER]).toBe('tok');
  });

  it('a refused image comes back as the route\'s error', async () => {
    fakeFetch(() => json(415, { detail: 'only PNG, JPEG or WebP images' }));
    const e = await uploadAvatar('ann', image(3)).catch((x: unknown) => x);
    expect(e).toBeInstanceOf(ApiError);
    expect((e as ApiError).detail).toBe('only PNG, JPEG or WebP images');
  });
});
