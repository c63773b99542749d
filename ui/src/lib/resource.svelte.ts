// A value the view fetches from the server and fetches again whenever an
// event of one of the named types arrives or the live connection comes back
// after a gap. Fetches never overlap: an event during a fetch asks for one
// more fetch after it.
import { live } from '../live';

export interface Resource<T> {
  readonly data: T | null;
  readonly error: unknown;
  readonly loading: boolean;
  refresh(): void;
}

// primed: what the shell fetched on its way in (the first view needs no
// second round trip); the live events keep it current from there.
export function resource<T>(load: () => Promise<T>, types: string[], deps?: () => unknown, primed?: T | null): Resource<T> {
  const r = $state({ data: (primed ?? null) as T | null, error: null as unknown, loading: primed == null });
  let skip = primed != null;
  let inflight = false;
  let dirty = false;
  async function run(): Promise<void> {
    if (inflight) {
      dirty = true;
      return;
    }
    inflight = true;
    try {
      r.data = await load();
      r.error = null;
    } catch (e) {
      r.error = e;
    } finally {
      inflight = false;
      r.loading = false;
      if (dirty) {
        dirty = false;
        void run();
      }
    }
  }
  $effect(() => {
    // deps reads the view's own state (a chosen range): a change fetches again.
    deps?.();
    if (skip) skip = false;
    else void run();
    const c = live();
    const offs = types.map((type) => c.on(type, () => void run()));
    offs.push(c.onResync(() => void run()));
    return () => offs.forEach((off) => off());
  });
  return {
    get data() {
      return r.data;
    },
    get error() {
      return r.error;
    },
    get loading() {
      return r.loading;
    },
    refresh: () => void run(),
  };
}
