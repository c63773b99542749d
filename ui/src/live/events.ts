// The app's one event client. It keeps one live connection open, hands each
// event to the views that listen for its type, reconnects with growing,
// jittered waits, and after every reconnect asks the views to fetch again
// what the gap may have hidden. Close code 4401 (the session was revoked)
// ends it: the app shows the sign-in page.

import type { Transport, Connection, TransportHandlers } from './transport';

export type LiveState = 'connecting' | 'open' | 'down' | 'stopped';

export interface LiveEvent {
  type: string;
  [key: string]: unknown;
}

export interface EventClientOptions {
  transport: Transport;
  // Called once the session is gone (close code 4401).
  revoked?: () => void;
  // Called after an attempt that never opened: lets the app find out whether
  // the session is still good (its requests' 401 leads to the sign-in page).
  probe?: () => void;
  baseDelay?: number; // ms, the first wait
  maxDelay?: number; // ms, the longest wait
  random?: () => number;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (t: unknown) => void;
}

export const REVOKED = 4401;

export class EventClient {
  private readonly o: Required<Omit<EventClientOptions, 'revoked' | 'probe'>> & Pick<EventClientOptions, 'revoked' | 'probe'>;
  private conn: Connection | null = null;
  private timer: unknown = null;
  private attempt = 0;
  private opened = false; // any connection of this client has opened
  private listeners = new Map<string, Set<(e: LiveEvent) => void>>();
  private resyncs = new Set<() => void>();
  private stateListeners = new Set<(s: LiveState) => void>();
  state: LiveState = 'stopped';

  constructor(opts: EventClientOptions) {
    this.o = {
      baseDelay: 500,
      maxDelay: 30_000,
      random: Math.random,
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
      ...opts,
    };
  }

  // The wait before reconnect attempt n (0-based): doubling from the base
  // up to the cap, then a random half of it taken off so that many pages do
  // not come back at once.
  delay(n: number): number {
    const full = Math.min(this.o.maxDelay, this.o.baseDelay * 2 ** Math.min(n, 30));
    return Math.round(full * (0.5 + this.o.random() * 0.5));
  }

  start(): void {
    if (this.state !== 'stopped') return;
    this.connect();
  }

  stop(): void {
    if (this.timer !== null) this.o.clearTimer(this.timer);
    this.timer = null;
    this.conn?.close();
    this.conn = null;
    this.setState('stopped');
  }

  // Reconnect now (the browser says the network is back).
  nudge(): void {
    if (this.state !== 'down') return;
    if (this.timer !== null) this.o.clearTimer(this.timer);
    this.timer = null;
    this.attempt = 0;
    this.connect();
  }

  on(type: string, fn: (e: LiveEvent) => void): () => void {
    let set = this.listeners.get(type);
    if (!set) this.listeners.set(type, (set = new Set()));
    set.add(fn);
    return () => set.delete(fn);
  }

  // fn runs after every reconnect: the events of the gap are lost.
  onResync(fn: () => void): () => void {
    this.resyncs.add(fn);
    return () => this.resyncs.delete(fn);
  }

  onState(fn: (s: LiveState) => void): () => void {
    this.stateListeners.add(fn);
    fn(this.state);
    return () => this.stateListeners.delete(fn);
  }

  private setState(s: LiveState): void {
    if (this.state === s) return;
    this.state = s;
    for (const fn of this.stateListeners) fn(s);
  }

  private connect(): void {
    // Down from the first failed attempt on, until one opens.
    this.setState(this.opened || this.attempt > 0 ? 'down' : 'connecting');
    let openedThis = false;
    let conn: Connection | null = null;
    const handlers: TransportHandlers = {
      open: () => {
        if (this.conn !== conn) return;
        openedThis = true;
        const again = this.opened;
        this.opened = true;
        this.attempt = 0;
        this.setState('open');
        if (again) for (const fn of [...this.resyncs]) fn();
      },
      message: (text) => {
        if (this.conn !== conn) return;
        let ev: LiveEvent;
        try {
          const v: unknown = JSON.parse(text);
          if (v === null || typeof v !== 'object' || typeof (v as LiveEvent).type !== 'string') return;
          ev = v as LiveEvent;
        } catch {
          return;
        }
        for (const key of [ev.type, '*']) {
          const set = this.listeners.get(key);
          if (set) for (const fn of [...set]) fn(ev);
        }
      },
      close: (code) => {
        if (this.conn !== conn) return;
        this.conn = null;
        if (code === REVOKED) {
          this.setState('stopped');
          this.o.revoked?.();
          return;
        }
        if (!openedThis) this.o.probe?.();
        if (this.state === 'stopped') return;
        this.setState('down');
        const wait = this.delay(this.attempt++);
        this.timer = this.o.setTimer(() => {
          this.timer = null;
          this.connect();
        }, wait);
      },
    };
    try {
      conn = this.o.transport(handlers);
    } catch {
      // A transport that cannot even start (a refused address) is one
      // failed attempt like any other.
      conn = { close() {} };
      this.conn = conn;
      handlers.close(0);
      return;
    }
    this.conn = conn;
  }
}
