import { describe, expect, it, vi } from 'vitest';
import { EventClient, REVOKED, type LiveEvent } from '../../src/live/events';
import { desktopTransport, type TransportHandlers } from '../../src/live/transport';

// A transport whose connections the test opens, feeds and closes.
function fakeTransport() {
  const conns: { h: TransportHandlers; closed: boolean }[] = [];
  const transport = (h: TransportHandlers) => {
    const c = { h, closed: false };
    conns.push(c);
    return { close: () => (c.closed = true) };
  };
  return { transport, conns };
}

function fakeTimers() {
  const pending: { fn: () => void; ms: number }[] = [];
  return {
    pending,
    setTimer: (fn: () => void, ms: number) => {
      const t = { fn, ms };
      pending.push(t);
      return t;
    },
    clearTimer: (t: unknown) => {
      const i = pending.indexOf(t as (typeof pending)[number]);
      if (i >= 0) pending.splice(i, 1);
    },
    fire() {
      const t = pending.shift();
      t?.fn();
      return t?.ms;
    },
  };
}

function client(extra: Partial<ConstructorParameters<typeof EventClient>[0]> = {}) {
  const t = fakeTransport();
  const timers = fakeTimers();
  const c = new EventClient({ transport: t.transport, random: () => 1, setTimer: timers.setTimer, clearTimer: timers.clearTimer, ...extra });
  return { c, ...t, timers };
}

describe('EventClient', () => {
  it('hands each event to the listeners of its type and to the catch-all, in order', () => {
    const { c, conns } = client();
    const tasks: LiveEvent[] = [];
    const all: string[] = [];
    c.on('task', (e) => tasks.push(e));
    c.on('*', (e) => all.push(e.type));
    c.start();
    conns[0]!.h.open();
    conns[0]!.h.message('{"type":"task","id":1}');
    conns[0]!.h.message('not json');
    conns[0]!.h.message('{"no":"type"}');
    conns[0]!.h.message('{"type":"settings"}');
    conns[0]!.h.message('{"type":"task","id":2}');
    expect(tasks.map((e) => e.id)).toEqual([1, 2]);
    expect(all).toEqual(['task', 'settings', 'task']);
  });

  it('reconnects with doubling waits up to the cap, and resyncs after each reopen only', () => {
    const { c, conns, timers } = client({ baseDelay: 100, maxDelay: 1000 });
    const resync = vi.fn();
    c.onResync(resync);
    c.start();
    conns[0]!.h.open();
    expect(resync).not.toHaveBeenCalled();
    const waits: (number | undefined)[] = [];
    for (let i = 0; i < 6; i++) {
      conns[conns.length - 1]!.h.close(0);
      expect(c.state).toBe('down');
      waits.push(timers.fire());
    }
    expect(waits).toEqual([100, 200, 400, 800, 1000, 1000]);
    conns[conns.length - 1]!.h.open();
    expect(c.state).toBe('open');
    expect(resync).toHaveBeenCalledTimes(1);
    // After a good open the waits start again from the base.
    conns[conns.length - 1]!.h.close(1011);
    expect(timers.fire()).toBe(100);
  });

  it('takes a random part off each wait so that pages do not return together', () => {
    const lows = client({ baseDelay: 1000, random: () => 0 });
    expect(lows.c.delay(0)).toBe(500);
    const highs = client({ baseDelay: 1000, random: () => 0.999999 });
    expect(highs.c.delay(0)).toBe(1000);
    expect(highs.c.delay(3)).toBe(8000);
  });

  it('stops on 4401 and reports the revoked session instead of reconnecting', () => {
    const revoked = vi.fn();
    const { c, conns, timers } = client({ revoked });
    c.start();
    conns[0]!.h.open();
    conns[0]!.h.close(REVOKED);
    expect(revoked).toHaveBeenCalledOnce();
    expect(c.state).toBe('stopped');
    expect(timers.pending).toHaveLength(0);
  });

  it('probes the session after an attempt that never opened', () => {
    const probe = vi.fn();
    const { c, conns, timers } = client({ probe });
    c.start();
    conns[0]!.h.open();
    conns[0]!.h.close(0);
    expect(probe).not.toHaveBeenCalled();
    timers.fire();
    conns[1]!.h.close(0);
    expect(probe).toHaveBeenCalledOnce();
  });

  it('ignores a closed connection once stopped, and nudge reconnects at once', () => {
    const { c, conns, timers } = client();
    c.start();
    conns[0]!.h.close(0);
    expect(timers.pending).toHaveLength(1);
    c.nudge();
    expect(timers.pending).toHaveLength(0);
    expect(conns).toHaveLength(2);
    c.stop();
    expect(conns[1]!.closed).toBe(true);
    conns[1]!.h.close(0);
    expect(timers.pending).toHaveLength(0);
    expect(c.state).toBe('stopped');
  });
});

describe('desktopTransport', () => {
  function streamOf(chunks: string[]) {
    const enc = new TextEncoder();
    return new ReadableStream<Uint8Array>({
      start(ctl) {
        for (const c of chunks) ctl.enqueue(enc.encode(c));
        ctl.close();
      },
    });
  }

  it('reads one message a line, across chunk borders, and ends with the close code', async () => {
    const urls: string[] = [];
    const fetchImpl = (async (url: string) => {
      urls.push(url);
      return new Response(streamOf(['{"type":"open"}\n{"type":"ta', 'sk","id":7}\n\n{"type":"close","code":4401}\n{"type":"task","id":8}\n']));
    }) as unknown as typeof fetch;
    const got: string[] = [];
    const closed = await new Promise<number>((resolve) => {
      desktopTransport(fetchImpl)({ open: () => got.push('open'), message: (m) => got.push(m), close: resolve });
    });
    expect(closed).toBe(4401);
    expect(got).toEqual(['open', '{"type":"task","id":7}']);
    expect(urls[0]).toMatch(/^\/_orim\/stream\/live\?sid=[0-9a-f]{24}$/);
  });

  it('the browser stream sends its hello once the stream is there, and input only once the server took it', async () => {
    const posted: string[] = [];
    let push: ((s: string) => void) | undefined;
    let end: (() => void) | undefined;
    const enc = new TextEncoder();
    const body = new ReadableStream<Uint8Array>({
      start(ctl) {
        push = (s) => ctl.enqueue(enc.encode(s));
        end = () => ctl.close();
      },
    });
    const urls: string[] = [];
    const fetchImpl = (async (url: string) => {
      urls.push(url);
      // Input before the stream's answer began has no stream to go to.
      expect(posted).toEqual([]);
      return new Response(body);
    }) as unknown as typeof fetch;
    const got: string[] = [];
    let conn: { send?(t: string): void } | undefined;
    const closed = new Promise<number>((resolve) => {
      conn = desktopTransport({ kind: 'browser', hello: { type: 'hello', tab: 'T1' }, fetchImpl, post: (t) => posted.push(t) })({
        open: () => got.push('open'),
        message: (m) => got.push(m),
        close: resolve,
      });
    });
    conn!.send!('{"type":"back"}');
    await vi.waitFor(() => expect(posted).toHaveLength(1));
    const sid = /^\/_orim\/stream\/browser\?sid=([0-9a-f]{24})$/.exec(urls[0]!)![1];
    expect(posted[0]).toBe(`orim-agent-stream:${sid}:{"type":"hello","tab":"T1"}`);
    // Not accepted yet: the page's input is not sent.
    conn!.send!('{"type":"reload"}');
    push!('{"type":"open"}\n{"type":"tab","id":"T1"}\n');
    await vi.waitFor(() => expect(got).toEqual(['open', '{"type":"tab","id":"T1"}']));
    conn!.send!('{"type":"forward"}');
    expect(posted.slice(1)).toEqual([`orim-agent-stream:${sid}:{"type":"forward"}`]);
    push!('{"type":"close","code":4404}\n');
    expect(await closed).toBe(4404);
    // Closed: nothing more goes out.
    conn!.send!('{"type":"stop"}');
    expect(posted).toHaveLength(2);
    end!();
  });

  it('a stream that ends without a close message closes with 0', async () => {
    const fetchImpl = (async () => new Response(streamOf(['{"type":"open"}\n']))) as unknown as typeof fetch;
    const code = await new Promise<number>((resolve) => desktopTransport(fetchImpl)({ open() {}, message() {}, close: resolve }));
    expect(code).toBe(0);
  });
});

describe('EventClient when the first attempts fail', () => {
  it('is down from the first failed attempt on (the page shows it), and a transport that throws counts as one', () => {
    const timers = fakeTimers();
    let calls = 0;
    const states: string[] = [];
    const c = new EventClient({
      transport: (h) => {
        calls++;
        if (calls === 1) throw new Error('refused');
        return { close() {} };
      },
      random: () => 1,
      setTimer: timers.setTimer,
      clearTimer: timers.clearTimer,
    });
    c.onState((s) => states.push(s));
    c.start();
    expect(c.state).toBe('down');
    timers.fire();
    expect(calls).toBe(2);
    expect(c.state).toBe('down');
    expect(states).toEqual(['stopped', 'connecting', 'down']);
  });
});
