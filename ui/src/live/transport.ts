// The two ways the app holds a long-lived channel to the server: a
// websocket in a browser (/ws for the events, /ws/browser for the live view
// of the agent's browser), and the window's message streams ("live",
// "browser") in the desktop window, which serves no websockets.

export interface TransportHandlers {
  open(): void;
  message(text: string): void;
  // 0 when the connection ended without a close code.
  close(code: number): void;
}

export interface Connection {
  close(): void;
  // Sends one message to the server; dropped while the channel is not open.
  send?(text: string): void;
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
      send(text) {
        if (ws.readyState === WebSocket.OPEN) ws.send(text);
      },
    };
  };
}

function streamId(): string {
  const b = new Uint8Array(12);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

// The window's message function (the web view's handler "external"), or
// none outside the window.
export type PostMessage = (text: string) => void;
export function windowPost(): PostMessage | null {
  const w = globalThis as unknown as { webkit?: { messageHandlers?: { external?: { postMessage(s: string): void } } } };
  const h = w.webkit?.messageHandlers?.external;
  return h ? (text) => h.postMessage(text) : null;
}

export interface StreamOptions {
  // "live" (the events) or "browser" (the live view of the agent's browser).
  kind?: string;
  // The first message the page sends once the stream is there (the browser
  // stream waits for its hello).
  hello?: unknown;
  fetchImpl?: typeof fetch;
  post?: PostMessage | null;
}

// The window's stream: one JSON message a line; {"type":"open"} once it is
// accepted, {"type":"close","code":N} when the server ends it, every other
// line one message. The page writes to it through the window's message
// function: "orim-agent-stream:" + the stream's id + ":" + the message.
export function desktopTransport(opts: StreamOptions | typeof fetch = {}): Transport {
  const o: StreamOptions = typeof opts === 'function' ? { fetchImpl: opts } : opts;
  const kind = o.kind ?? 'live';
  const fetchImpl = o.fetchImpl ?? fetch.bind(globalThis);
  return (h) => {
    const abort = new AbortController();
    const sid = streamId();
    const post = o.post === undefined ? windowPost() : o.post;
    let done = false;
    let opened = false;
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
      if (type === 'open') {
        opened = true;
        h.open();
      } else if (type === 'close') finish(code);
      else h.message(text);
    };
    const write = (text: string) => {
      if (!done && post) post(`orim-agent-stream:${sid}:${text}`);
    };
    (async () => {
      const res = await fetchImpl(`/_orim/stream/${kind}?sid=${sid}`, { signal: abort.signal, cache: 'no-store' });
      if (!res.ok || !res.body) return finish(0);
      // The shell knows the stream by its id once its answer has begun.
      if (o.hello !== undefined) write(JSON.stringify(o.hello));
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
      send(text) {
        if (opened) write(text);
      },
    };
  };
}
