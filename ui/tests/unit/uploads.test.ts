// @vitest-environment jsdom
// Uploads: a file over the cap is refused before anything is sent; in the
// desktop window a file goes in chunks of the server's size, each request
// carrying the window's token, then one commit names the task.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { MAX_UPLOAD, upload } from '../../src/api/uploads';
import { resetClientState } from '../../src/api/client';

interface Sent {
  method: string;
  url: string;
  token: string | null;
  size: number;
  body: unknown;
}

let sent: Sent[];

beforeEach(() => {
  sent = [];
  resetClientState();
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    const headers = new Headers(init.headers);
    const body = init.body;
    const size = body instanceof Blob ? body.size : typeof body === 'string' ? body.length : 0;
    sent.push({
      method: init.method ?? 'GET',
      url,
      token: headers.get('X-Kelmo-Window-Token'),
      size,
      body: typeof body === 'string' ? JSON.parse(body) : null,
    });
    let answer: unknown = { ok: true };
    if (url === '/api/uploads') answer = { id: 'a'.repeat(32), chunk_size: 1_048_576, max_size: MAX_UPLOAD };
    if (url.endsWith('/files/commit')) answer = { path: '/t/f.bin', name: 'f.bin', size: 0, entry: '- `/t/f.bin`' };
    return new Response(JSON.stringify(answer), { status: 200 });
  });
});

afterEach(() => {
  vi.unstubAllGlobals();
  document.documentElement.removeAttribute('data-kelmo-desktop');
  delete (globalThis as { __kelmoAgentWindowToken?: string }).__kelmoAgentWindowToken;
});

const file = (size: number) => new File([new Uint8Array(size)], 'f.bin');

describe('upload', () => {
  test('a file over the cap is refused with the server\'s words and nothing is sent', async () => {
    await expect(upload(7, file(MAX_UPLOAD + 1), () => {})).rejects.toMatchObject({ status: 413, detail: 'file too large (max 25 MB)' });
    expect(sent).toEqual([]);
  });

  test('the desktop window sends chunks of the given size with its token, then commits to the task', async () => {
    document.documentElement.setAttribute('data-kelmo-desktop', '');
    (globalThis as { __kelmoAgentWindowToken?: string }).__kelmoAgentWindowToken = 'tok';
    const progress: number[] = [];
    const r = await upload(7, file(2 * 1_048_576 + 10), (n) => progress.push(n), 'voice');
    expect(r.entry).toBe('- `/t/f.bin`');
    const id = 'a'.repeat(32);
    expect(sent.map((s) => [s.method, s.url, s.token, s.size])).toEqual([
      ['POST', '/api/uploads', 'tok', 0],
      ['PUT', `/api/uploads/${id}/0`, 'tok', 1_048_576],
      ['PUT', `/api/uploads/${id}/1`, 'tok', 1_048_576],
      ['PUT', `/api/uploads/${id}/2`, 'tok', 10],
      ['POST', '/api/tasks/7/files/commit', 'tok', expect.any(Number)],
    ]);
    expect(sent[4]!.body).toEqual({ upload_id: id, name: 'f.bin', kind: 'voice' });
    expect(progress).toEqual([1_048_576, 2 * 1_048_576, 2 * 1_048_576 + 10]);
  });

  test('an empty file is one empty chunk', async () => {
    document.documentElement.setAttribute('data-kelmo-desktop', '');
    await upload(3, file(0), () => {});
    expect(sent.filter((s) => s.method === 'PUT').map((s) => s.size)).toEqual([0]);
  });
});
