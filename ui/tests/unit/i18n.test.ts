import { describe, expect, it } from 'vitest';
import fa from '../../src/i18n/fa';
import en from '../../src/i18n/en';
import { formatDate, formatNumber, localDigits, translate } from '../../src/i18n/translate';

const placeholders = (s: string) => [...new Set([...s.matchAll(/\{(\w+)(?:\}|, plural,)/g)].map((m) => m[1]))].sort();

describe('the language tables', () => {
  it('have the same keys', () => {
    expect(Object.keys(en).sort()).toEqual(Object.keys(fa).sort());
  });
  it('name the same arguments in both languages', () => {
    for (const key of Object.keys(fa) as (keyof typeof fa)[]) {
      expect(placeholders(en[key]), key).toEqual(placeholders(fa[key]));
    }
  });
  it('leave no text empty', () => {
    for (const [k, v] of [...Object.entries(fa), ...Object.entries(en)]) expect(v.trim(), k).not.toBe('');
  });
});

describe('translate', () => {
  it('writes numbers with Persian digits in Persian and Western ones in English', () => {
    expect(translate('fa', 'signin.wait', { seconds: 17 })).toContain('۱۷');
    expect(translate('en', 'signin.wait', { seconds: 17 })).toBe('Too many failed attempts. Try again in 17 seconds.');
  });
  it('leaves text arguments as given and keeps an unknown placeholder', () => {
    expect(translate('en', 'error.generic', { detail: 'not found 404' })).toBe('Error: not found 404');
    expect(translate('en', 'error.generic')).toBe('Error: {detail}');
  });
  it('formats numbers per language', () => {
    expect(formatNumber('fa', 1234.5)).toBe('۱٬۲۳۴٫۵');
    expect(formatNumber('en', 1234.5)).toBe('1,234.5');
  });
  it('turns the digits of a server text into Persian ones only in Persian', () => {
    expect(localDigits('fa', 'v0.1.10')).toBe('v۰.۱.۱۰');
    expect(localDigits('en', 'v0.1.10')).toBe('v0.1.10');
  });
});

describe('formatPercent', () => {
  it('writes the percent sign where each language puts it', async () => {
    const { formatPercent } = await import('../../src/i18n/translate');
    expect(formatPercent('en', 48.4)).toBe('48.4%');
    expect(formatPercent('fa', 48.4)).toBe('۴۸٫۴٪');
  });
});

describe('plurals and dates', () => {
  it.each([
    ['en', 1, 'Save 1 change'],
    ['en', 2, 'Save 2 changes'],
    ['en', 0, 'Save 0 changes'],
  ] as const)('%s: %d changes', (lang, n, want) => {
    expect(translate(lang, 'settings.saveN', { n })).toBe(want);
  });
  it('writes the count of a plural in Persian digits', () => {
    expect(translate('fa', 'chat.steps', { n: 1 })).toContain('۱');
    expect(translate('en', 'chat.steps', { n: 1 })).toBe('1 step');
  });
  it('dates Persian text in the Persian calendar and English in the Gregorian one', () => {
    // 2024-03-20 12:00 UTC is 1 Farvardin 1403.
    const at = Date.UTC(2024, 2, 20, 12) / 1000;
    expect(formatDate('fa', at)).toContain('۱۴۰۳');
    expect(formatDate('fa', at)).toContain('فروردین');
    expect(formatDate('en', at)).toContain('2024');
  });
});
