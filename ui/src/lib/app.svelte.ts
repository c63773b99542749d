// The app-wide state: where the shell is (loading, sign-in, the app), who
// the principal is, the banners, the toasts and the re-auth request. The
// views read it; App.svelte drives it.
import { ApiError } from '../api/client';
import { t, lang } from '../i18n/index.svelte';
import { saidText } from '../i18n/server';
import type { Key } from '../i18n/translate';

export type Phase = 'loading' | 'signin' | 'app';
export type Principal = 'local' | 'session';

export interface Toast {
  id: number;
  text: string;
  kind: 'info' | 'error';
}

export const app = $state({
  phase: 'loading' as Phase,
  principal: 'local' as Principal,
  owner: true,
  apiDown: false,
  liveDown: false,
  safe: false,
  toasts: [] as Toast[],
  // The re-auth dialog is open while this holds its answer.
  reauth: null as null | ((ok: boolean) => void),
});

// What the shell fetched before showing the app, handed once to the first
// view that asks for it.
const primed = new Map<string, unknown>();
export function prime(key: string, value: unknown): void {
  primed.set(key, value);
}
export function takePrimed<T>(key: string): T | null {
  const v = primed.get(key) as T | undefined;
  primed.delete(key);
  return v ?? null;
}

let nextToast = 1;
// An error stays until the owner closes it; any other toast goes by itself
// after this long, unless the owner opened it to read it whole.
export const TOAST_MS = 5_000;
const timers = new Map<number, ReturnType<typeof setTimeout>>();

export function toast(text: string, kind: Toast['kind'] = 'info'): void {
  const id = nextToast++;
  app.toasts.push({ id, text, kind });
  if (kind !== 'error') timers.set(id, setTimeout(() => dismiss(id), TOAST_MS));
}

// holdToast: the toast stays until it is closed.
export function holdToast(id: number): void {
  clearTimeout(timers.get(id));
  timers.delete(id);
}

export function dismiss(id: number): void {
  holdToast(id);
  const i = app.toasts.findIndex((x) => x.id === id);
  if (i >= 0) app.toasts.splice(i, 1);
}

// The server's words inside a sentence of the owner's language: in that
// language when they are known, and isolated with their own direction
// (first-strong isolate ... pop directional isolate) either way.
// First strong isolate and pop directional isolate, made from their code
// points so that no build step writes the controls into the code itself.
const FSI = String.fromCharCode(0x2068);
const PDI = String.fromCharCode(0x2069);
const isolate = (s: string) => `${FSI}${saidText(lang(), s)}${PDI}`;

// showError: an ApiError that belongs to no field, as a toast. Sign-in,
// re-auth and offline errors are shown elsewhere.
export function showError(e: unknown): void {
  if (e instanceof ApiError) {
    if (e.kind === 'unauthorized' || e.kind === 'network' || e.kind === 'reauth') return;
    if (e.kind === 'safe') return;
    toast(t('error.generic', { detail: isolate(e.detail) }), 'error');
    return;
  }
  toast(t('error.generic', { detail: isolate(e instanceof Error ? e.message : String(e)) }), 'error');
}

// fieldErrors: the messages per field of a 422 in the owner's language, or
// none.
export function fieldErrors(e: unknown): Record<string, string> {
  if (!(e instanceof ApiError && e.kind === 'fields')) return {};
  return Object.fromEntries(Object.entries(e.fields).map(([k, v]) => [k, saidText(lang(), v)]));
}

export function askReauth(): Promise<boolean> {
  return new Promise((resolve) => {
    app.reauth?.(false);
    app.reauth = (ok) => {
      app.reauth = null;
      resolve(ok);
    };
  });
}

export const levelKey: Record<string, Key> = {
  ok: 'common.ok',
  warn: 'common.warn',
  fail: 'common.fail',
  skip: 'common.skip',
};
