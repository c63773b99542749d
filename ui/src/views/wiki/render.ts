// Wiki pages as HTML: Markdown through marked, then always through
// DOMPurify. Links to other pages of the wiki become the app's own page
// addresses; every other link opens outside the app. Inline styles and
// images from other sites are dropped (the page's security policy allows
// neither), HTML in the Markdown is shown as text, and nothing that runs
// survives.
import { Marked } from 'marked';
import DOMPurify from 'dompurify';

const escapeHTML = (s: string) =>
  s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!);

// HTML written into a page is shown as text: handing it to the browser's
// parser at all, even to sanitise it, reports its inline handlers and
// styles as violations of the page's security policy.
const marked = new Marked({
  gfm: true,
  breaks: false,
  async: false,
  renderer: { html: ({ text }) => escapeHTML(text) },
});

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

// The page being rendered, for the hook below (sanitising is synchronous).
let currentFrom = '';
let hooked = false;
function hook(): void {
  if (hooked) return;
  hooked = true;
  DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    if (node.tagName === 'A') {
      const href = node.getAttribute('href') ?? '';
      const target = wikiTarget(currentFrom, href);
      if (target) {
        node.setAttribute('href', pageHash(target));
        node.setAttribute('data-wiki', target);
      } else if (href && !href.startsWith('#')) {
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noopener noreferrer');
        node.setAttribute('data-external', '');
      }
    }
    if (node.tagName === 'IMG') {
      const src = node.getAttribute('src') ?? '';
      // Only this server's own pictures load; any other is dropped.
      if (!/^(data:image\/|\/(?!\/))/i.test(src)) node.remove();
      else if (!node.hasAttribute('alt')) node.setAttribute('alt', '');
    }
  });
}

// The page's Markdown as sanitised HTML; `from` is the page's own path,
// against which relative links are resolved.
export function renderPage(markdown: string, from: string): string {
  hook();
  const html = marked.parse(markdown) as string;
  currentFrom = from;
  try {
    return DOMPurify.sanitize(html, {
      FORBID_ATTR: ['style'],
      FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select'],
    });
  } finally {
    currentFrom = '';
  }
}
