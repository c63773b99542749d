// The app's language: Persian unless the owner chose English, remembered in
// localStorage; the document's lang and dir follow it, so the whole layout
// flips.
import { recall, remember } from '../lib/remember';
import { translate, formatNumber, formatPercent, formatDate, formatTime, localDigits, isLang, type Args, type Key, type Lang } from './translate';

const STORAGE_KEY = 'orim.lang';

function stored(): Lang {
  const v = recall(STORAGE_KEY);
  return isLang(v) ? v : 'fa';
}

const state = $state<{ lang: Lang }>({ lang: stored() });

function apply(lang: Lang): void {
  if (typeof document === 'undefined') return;
  document.documentElement.lang = lang;
  document.documentElement.dir = lang === 'fa' ? 'rtl' : 'ltr';
}

apply(state.lang);

export function lang(): Lang {
  return state.lang;
}

export function setLang(l: Lang): void {
  state.lang = l;
  remember(STORAGE_KEY, l);
  apply(l);
}

// The direction of an input that takes the owner's words: the language's
// own while it is empty (so the caret and the placeholder stand where the
// owner starts to write), its text's once it holds some.
export function inputDir(value: unknown): 'auto' | 'rtl' | 'ltr' {
  if (typeof value === 'string' && value !== '') return 'auto';
  return state.lang === 'fa' ? 'rtl' : 'ltr';
}

export function t(key: Key, args?: Args): string {
  return translate(state.lang, key, args);
}

export const num = (n: number, maxFraction = 1) => formatNumber(state.lang, n, maxFraction);
export const date = (s: number) => formatDate(state.lang, s);
export const time = (s: number) => formatTime(state.lang, s);
export const digits = (s: string) => localDigits(state.lang, s);

export function bytes(n: number): string {
  const units = state.lang === 'fa' ? ['بایت', 'کیلوبایت', 'مگابایت', 'گیگابایت', 'ترابایت'] : ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  let v = n;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${formatNumber(state.lang, v, v < 10 && i > 0 ? 1 : 0)} ${units[i]}`;
}

export const percent = (p: number) => formatPercent(state.lang, p);
