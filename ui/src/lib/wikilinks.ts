// Links between wiki pages: the page a relative link names, and the app's
// own address of a page.

// The page path a relative link of the page at `from` names, or null when
// the link leaves the wiki or names no Markdown page.
export function wikiTarget(from: string, href: string): string | null {
  if (/^[a-z][a-z0-9+.-]*:/i.test(href) || href.startsWith('//') || href.startsWith('#')) return null;
  const bare = href.split(/[?#]/)[0] ?? '';
  if (!bare.toLowerCase().endsWith('.md')) return null;
  let decoded: string;
  try {
    decoded = decodeURIComponent(bare);
  } catch {
    return null;
  }
  const parts = bare.startsWith('/') ? [] : from.split('/').slice(0, -1);
  for (const seg of decoded.split('/')) {
    if (seg === '' || seg === '.') continue;
    if (seg === '..') {
      if (parts.length === 0) return null;
      parts.pop();
    } else {
      parts.push(seg);
    }
  }
  return parts.length ? parts.join('/') : null;
}

export const pageHash = (path: string) => '#/wiki/' + path.split('/').map(encodeURIComponent).join('/');

// A name without a final ".md" (in any case), when it is longer than that.
function stemOf(name: string): string {
  return name.length > 3 && name.toLowerCase().endsWith('.md') ? name.slice(0, -3) : name;
}

const folderOf = (p: string) => p.split('/').slice(0, -1);
const lastOf = (p: string) => p.slice(p.lastIndexOf('/') + 1);

// How many leading folders two folders share.
function closeness(a: string[], b: string[]): number {
  let n = 0;
  while (n < a.length && n < b.length && a[n] === b[n]) n++;
  return n;
}

// The page a [[name]] link of the page at `from` names, among the wiki's
// pages (in the tree's order), as the link graph matches it: the name as the
// end of a page's path, then the same ignoring case, then as a page's file
// name, then that ignoring case; among several, the page nearest to `from`,
// then the shorter path, then the earlier one. Null when none matches.
export function resolveWikiLink(name: string, pages: readonly string[], from: string): string | null {
  const target = stemOf(name.trim());
  if (target === '') return null;
  const lower = target.toLowerCase();
  const base = lastOf(target.replace(/\/+$/, '')) || '/';
  const baseLower = base.toLowerCase();
  const matchers: ((s: string) => boolean)[] = [
    (s) => s === target || s.endsWith('/' + target),
    (s) => s.toLowerCase() === lower || s.toLowerCase().endsWith('/' + lower),
    (s) => lastOf(s) === base,
    (s) => lastOf(s).toLowerCase() === baseLower,
  ];
  const here = folderOf(from);
  for (const matches of matchers) {
    let best: string | null = null;
    let bestClose = -1;
    for (const p of pages) {
      if (!matches(stemOf(p))) continue;
      const c = closeness(folderOf(p), here);
      if (c > bestClose || (c === bestClose && best !== null && new TextEncoder().encode(p).length < new TextEncoder().encode(best).length)) {
        best = p;
        bestClose = c;
      }
    }
    if (best !== null) return best;
  }
  return null;
}
