// The part of the address after a view's own name (#/agents/ann → "ann"),
// kept current as the hash changes, for views with pages of their own.
const state = $state({ hash: typeof location === 'undefined' ? '' : location.hash });

if (typeof window !== 'undefined') {
  window.addEventListener('hashchange', () => (state.hash = location.hash));
}

export function subpath(view: string): string {
  const rest = state.hash.replace(/^#\/?/, '');
  if (rest !== view && !rest.startsWith(view + '/')) return '';
  const tail = rest.slice(view.length + 1).split('?')[0] ?? '';
  try {
    return decodeURIComponent(tail);
  } catch {
    return tail;
  }
}

export const hrefOf = (view: string, sub?: string | number) =>
  sub === undefined || sub === '' ? `#/${view}` : `#/${view}/${encodeURIComponent(String(sub))}`;
