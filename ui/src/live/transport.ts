// The two ways the app receives the server's events: the websocket /ws in
// a browser, and the window's "live" message stream in the desktop window
// (which serves no websockets).

export interface TransportHandlers {
  open(): void;
  message(text: string): void;
  // 0 when the connection ended without a close code.
  close(code: number): void;
}

export interface Connection {
  close(): void;
}

export type Transport = (h: TransportHandlers) => Connection;

export function websocketTransport(url?: string): Transport {
  return (h) => {
    const target = url ?? `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`;
    let done = false;
    const ws = new WebSocket(target);
    ws.onopen = () => h.open();
    ws.onmessage = (ev) => {
      if (typeof ev.data === 'string') h.message(ev.data);
    };
    ws.onclose = (ev) => {
      if (done) return;
      done = true;
      h.close(ev.code === 1005 || ev.code === 1006 ? 0 : ev.code);
    };
    return {
      close() {
        done = true;
        ws.onopen = ws.onmessage = ws.onclose = null;
        ws.close();
      },
    };
  };
}

function streamId(): string {
  const b = new Uint8Array(12);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

// The window's stream: one JSON message a line; {"type":"open"} once it is
// accepted, {"type":"close","code":N} when the server ends it, every other
// line one event.
export function desktopTransport(fetchImpl: typeof fetch = fetch.bind(globalThis)): Transport {
  return (h) => {
    const abort = new AbortController();
    let done = false;
    const finish = (code: number) => {
      if (done) return;
      done = true;
      abort.abort();
      h.close(code);
    };
    const line = (text: string) => {
      if (!text.trim()) return;
      let type = '';
      let code = 0;
      try {
        const v = JSON.parse(text) as { type?: unknown; code?: unknown };
        type = typeof v.type === 'string' ? v.type : '';
        code = typeof v.code === 'number' ? v.code : 0;
      } catch {
        return;
      }
      if (type === 'open') h.open();
      else if (type === 'close') finish(code);
      else h.message(text);
    };
    (async () => {
      const res = await fetchImpl(`/_orim/stream/live?sid=${streamId()}`, { signal: abort.signal, cache: 'no-store' });
      if (!res.ok || !res.body) return finish(0);
      const reader = res.body.getReader();
      const dec = new TextDecoder();
      let buf = '';
      for (;;) {
        const { value, done: end } = await reader.read();
        if (end) break;
        buf += dec.decode(value, { stream: true });
        let nl: number;
        while ((nl = buf.indexOf('\n')) >= 0) {
          line(buf.slice(0, nl));
          buf = buf.slice(nl + 1);
          if (done) return;
        }
      }
      line(buf);
      finish(0);
    })().catch(() => finish(0));
    return {
      close() {
        done = true;
        abort.abort();
      },
    };
  };
}
