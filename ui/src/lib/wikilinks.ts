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
