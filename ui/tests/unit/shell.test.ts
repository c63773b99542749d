import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import fa from '../../src/i18n/fa';
import en from '../../src/i18n/en';
import { translate, LANGS } from '../../src/i18n/translate';
import { GROUPS, LEAD, QUICK, VIEWS, routeOf } from '../../src/lib/routes';
import { app, dismiss, holdToast, toast, TOAST_MS } from '../../src/lib/app.svelte';

describe('the navigation', () => {
  it('lists every view once, the quick ones among them', () => {
    const listed = [...LEAD, 'agents', 'conversations', ...GROUPS.flatMap((g) => g.routes)];
    expect([...listed].sort()).toEqual(Object.keys(VIEWS).sort());
    for (const r of QUICK) expect(listed).toContain(r);
  });
  it('gives each thing one name in each language: no two entries alike, and a view is headed as it is listed', () => {
    const heading: Partial<Record<keyof typeof VIEWS, keyof typeof fa>> = { tasks: 'tasks.title', work: 'work.title', agents: 'agents.title', inbox: 'inbox.title', wiki: 'wiki.title', settings: 'settings.title', bridges: 'bridges.title', storage: 'storage.title', system: 'system.title', access: 'access.title', security: 'security.title' };
    for (const lang of LANGS) {
      const names = [...Object.values(VIEWS).map((v) => v.key), ...GROUPS.map((g) => g.key)].map((k) => translate(lang, k));
      expect(names.filter((n, i) => names.indexOf(n) !== i), lang).toEqual([]);
      for (const [r, key] of Object.entries(heading)) expect(translate(lang, key!), `${lang} ${r}`).toBe(translate(lang, VIEWS[r as keyof typeof VIEWS].key));
    }
    // A sub-agent is one word wherever it is named.
    expect(fa['tasks.agent']).toBe('کارمند');
    expect(fa['nav.agents']).toContain(fa['tasks.agent']);
    expect(en['nav.agents']).toContain(en['tasks.agent']);
  });
  it.each([
    ['#/', 'home'],
    ['#/agents/ann', 'agents'],
    ['#/tasks/12', 'tasks'],
    ['#/settings/connectors?x=1', 'connectors'],
    ['#/constructor', 'home'],
    ['#/nowhere', 'home'],
  ])('takes %s to %s', (hash, route) => {
    expect(routeOf(hash)).toBe(route);
  });
});

describe('the toasts', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    for (const x of [...app.toasts]) dismiss(x.id);
    vi.useRealTimers();
  });
  it('go by themselves after a while, except errors, which wait to be closed', () => {
    expect(TOAST_MS).toBeLessThanOrEqual(5_000);
    toast('saved');
    toast('it failed', 'error');
    vi.advanceTimersByTime(TOAST_MS);
    expect(app.toasts.map((x) => x.text)).toEqual(['it failed']);
    vi.advanceTimersByTime(10 * 60_000);
    expect(app.toasts.map((x) => x.text)).toEqual(['it failed']);
    dismiss(app.toasts[0]!.id);
    expect(app.toasts).toEqual([]);
  });
  it('stay while the owner reads one whole', () => {
    toast('a long text');
    holdToast(app.toasts[0]!.id);
    vi.advanceTimersByTime(10 * TOAST_MS);
    expect(app.toasts.length).toBe(1);
  });
});
