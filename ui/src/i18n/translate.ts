// The language tables and the formatting of numbers and dates per language,
// kept free of any app state so that they can be tested on their own.
import fa, { type Key } from './fa';
import en from './en';

export type Lang = 'fa' | 'en';
export type Args = Record<string, string | number>;
export type { Key };

export const tables: Record<Lang, Record<Key, string>> = { fa, en };
export const LANGS: readonly Lang[] = ['fa', 'en'];

const locales: Record<Lang, string> = { fa: 'fa-IR', en: 'en-US' };
const numberFormats = new Map<string, Intl.NumberFormat>();

export function formatNumber(lang: Lang, n: number, maxFraction = 1): string {
  const id = `${lang}:${maxFraction}`;
  let f = numberFormats.get(id);
  if (!f) {
    f = new Intl.NumberFormat(locales[lang], { maximumFractionDigits: maxFraction, numberingSystem: lang === 'fa' ? 'arabext' : 'latn' });
    numberFormats.set(id, f);
  }
  return f.format(n);
}

// Western digits in a text become the language's own (for texts the server
// wrote, such as a version): Persian readers expect ۰–۹.
export function localDigits(lang: Lang, s: string): string {
  if (lang !== 'fa') return s;
  return s.replace(/[0-9]/g, (d) => String.fromCharCode(0x06f0 + d.charCodeAt(0) - 48));
}

// A percentage (0 to 100) in the language's own form: ۴۸٫۴٪ or 48.4%.
export function formatPercent(lang: Lang, p: number): string {
  return new Intl.NumberFormat(locales[lang], {
    style: 'percent',
    maximumFractionDigits: 1,
    numberingSystem: lang === 'fa' ? 'arabext' : 'latn',
  }).format(p / 100);
}

// Dates in the language's own calendar and digits: the Persian (solar
// Hijri) calendar in Persian, the Gregorian one in English.
const calendar = (lang: Lang): Intl.DateTimeFormatOptions => ({
  calendar: lang === 'fa' ? 'persian' : 'gregory',
  numberingSystem: lang === 'fa' ? 'arabext' : 'latn',
});

export function formatDate(lang: Lang, unixSeconds: number): string {
  return new Intl.DateTimeFormat(locales[lang], { dateStyle: 'medium', timeStyle: 'short', ...calendar(lang) }).format(new Date(unixSeconds * 1000));
}

export function formatTime(lang: Lang, unixSeconds: number): string {
  return new Intl.DateTimeFormat(locales[lang], { hour: '2-digit', minute: '2-digit', ...calendar(lang) }).format(new Date(unixSeconds * 1000));
}

// A text's plural choices, "{n, plural, one {# step} other {# steps}}": the
// choice the language's rules make for the argument, "#" its number.
const PLURAL = /\{(\w+), plural,((?:\s*[a-z]+ \{[^{}]*\})+)\s*\}/g;
const pluralRules = new Map<Lang, Intl.PluralRules>();

function plurals(lang: Lang, text: string, args: Args): string {
  return text.replace(PLURAL, (whole, name: string, body: string) => {
    const v = args[name];
    if (typeof v !== 'number') return whole;
    const choices = new Map([...body.matchAll(/([a-z]+) \{([^{}]*)\}/g)].map((m) => [m[1]!, m[2]!]));
    let rules = pluralRules.get(lang);
    if (!rules) pluralRules.set(lang, (rules = new Intl.PluralRules(locales[lang])));
    const choice = choices.get(rules.select(v)) ?? choices.get('other') ?? '';
    return choice.replace(/#/g, formatNumber(lang, v));
  });
}

// translate: the text of key in lang with each {name} replaced by its
// argument; numbers are written with the language's digits, and a plural
// choice follows the language's rules. A missing argument is left as it
// stands.
export function translate(lang: Lang, key: Key, args?: Args): string {
  const text = tables[lang][key] ?? tables.fa[key] ?? key;
  if (!args) return text;
  return plurals(lang, text, args).replace(/\{(\w+)\}/g, (whole, name: string) => {
    const v = args[name];
    if (v === undefined) return whole;
    return typeof v === 'number' ? formatNumber(lang, v) : v;
  });
}

export function isLang(s: unknown): s is Lang {
  return s === 'fa' || s === 'en';
}
