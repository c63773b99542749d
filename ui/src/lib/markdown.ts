// Markdown as HTML, for every view: the chat's messages and questions, the
// wiki's pages and the skills. marked turns the text into HTML, DOMPurify
// keeps only plain document markup (no scripts, no handlers, no styles, no
// forms, no inputs, no SVG or MathML, no address but http, https and mailto,
// no picture but this server's own), and the result is a DOM fragment built
// here, never HTML handed to a template. Raw HTML in the text is shown as
// text, and every attribute marked writes is escaped here, so nothing the
// text says becomes an attribute of its own. Every block takes its direction
// from its own text (dir="auto"), so Persian and English paragraphs each lay
// out their own way and a direction override ends with its block; code stays
// left to right.
//
// A wiki page (or a skill) is rendered as a document of the wiki: single line
// breaks join lines, and a relative link to a Markdown page, or a [[name]]
// link that names one of the wiki's pages, becomes the app's own address of
// that page.
import { Marked, type MarkedExtension, type Tokens } from 'marked';
import DOMPurify from 'dompurify';
import { pageHash, resolveWikiLink, wikiTarget } from './wikilinks';
import { splitBidi, type BidiMark } from './bidi';

// Above this size a text is shown as it is, without Markdown.
export const PLAIN_ABOVE = 200_000;

const ALLOWED_TAGS = [
  'a', 'b', 'blockquote', 'br', 'code', 'del', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'i', 'img',
  'li', 'ol', 'p', 'pre', 's', 'span', 'strong', 'sub', 'sup', 'table', 'tbody', 'td', 'tfoot', 'th', 'thead', 'tr', 'ul',
];
const ALLOWED_ATTR = ['href', 'title', 'alt', 'src', 'class', 'align', 'colspan', 'rowspan', 'start'];
const SAFE_LINK = /^(?:https?:|mailto:)/i;
// Images only from this server, or small pictures written into the text
// (the page's policy refuses others anyway).
const SAFE_IMAGE = /^(?:\/api\/(?:files\/[0-9a-f]{32}|fs\/raw\?)|data:image\/(?:png|jpeg|gif|webp)[;,])/i;
// Addresses with a scheme other than these, and scheme-relative ones, are
// dropped before the hook below sees them; relative ones reach it.
const URI_KINDS = /^(?:(?:https?|mailto):|(?![a-z][a-z0-9+.-]*:)(?!\/\/)[^\\])/i;
const DIR_AUTO = 'p, li, h1, h2, h3, h4, h5, h6, td, th';
// A container of blocks that have their own direction: dir="auto" would see
// none of their text (it skips elements with a dir of their own) and be left
// to right, so its direction (the side of a quote's bar, of a list's
// numbers) is that of its first strong letter, written here.
const DIR_OF_TEXT = 'blockquote, ol, ul';
const FIRST_STRONG = /(?=\p{L})(?:(\p{sc=Arabic}|\p{sc=Hebrew}|\p{sc=Syriac}|\p{sc=Thaana}|\p{sc=Nko})|.)/u;

// textDir: the direction of a text's first strong letter, or null when it
// has none.
export function textDir(text: string): 'ltr' | 'rtl' | null {
  const m = FIRST_STRONG.exec(text);
  return m ? (m[1] ? 'rtl' : 'ltr') : null;
}
const IMAGE_EXT = /\.(?:png|jpe?g|gif|webp)$/i;

function escapeHTML(s: string): string {
  return s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// Text for an attribute value: the characters that could end the value or
// open markup are escaped; an entity the text already holds stays one.
export function escapeAttr(s: string): string {
  return s.replace(/[<>"']|&(?!#\d{1,7};|#x[0-9a-f]{1,6};|\w+;)/gi, (c) => `&#${c.charCodeAt(0)};`);
}

// How marked writes HTML here: raw HTML as text; a link's title and an
// image's alt text and title escaped (marked leaves the alt text as it is).
const escaping: MarkedExtension = {
  renderer: {
    html(token: Tokens.HTML | Tokens.Tag): string {
      return escapeHTML(token.text);
    },
    link(token: Tokens.Link): string | false {
      const text = this.parser.parseInline(token.tokens);
      const href = cleanURL(token.href);
      if (href === null) return text;
      const title = token.title ? ` title="${escapeAttr(token.title)}"` : '';
      return `<a href="${escapeAttr(href)}"${title}>${text}</a>`;
    },
    image(token: Tokens.Image): string {
      const alt = token.tokens ? this.parser.parseInline(token.tokens, this.parser.textRenderer) : token.text;
      const href = cleanURL(token.href);
      if (href === null) return escapeAttr(alt);
      const title = token.title ? ` title="${escapeAttr(token.title)}"` : '';
      return `<img src="${escapeAttr(href)}" alt="${escapeAttr(alt)}"${title}>`;
    },
  },
};

function cleanURL(href: string): string | null {
  try {
    return encodeURI(href).replace(/%25/g, '%');
  } catch {
    return null;
  }
}

export interface RenderOptions {
  // The wiki page the text is (its path), for its links to other pages.
  page?: string;
  // The wiki's pages in the tree's order, which [[name]] links name.
  pages?: readonly string[];
  // Direction controls shown as marks (with this accessible label), as in
  // a name: for a text that the owner decides on, such as a question.
  marks?: (m: BidiMark) => string;
}

export interface Renderer {
  // The text as a sanitised fragment of the given document.
  fragment(text: string, opts?: RenderOptions): DocumentFragment;
  // The same, as HTML text (for tests).
  html(text: string, opts?: RenderOptions): string;
  // The HTML marked writes, before it is sanitised (for tests).
  markup(text: string, opts?: RenderOptions): string;
  // Sanitises markup made by the highlighter.
  clean(html: string): string;
}

export function createRenderer(win: Window & typeof globalThis): Renderer {
  const purify = DOMPurify(win);
  // The page being rendered, for the hook (sanitising is synchronous).
  let page: string | undefined;
  purify.addHook('afterSanitizeAttributes', (node) => {
    const el = node as Element;
    if (el.tagName === 'A') {
      const href = el.getAttribute('href') ?? '';
      const target = page === undefined ? null : wikiTarget(page, href);
      if (target) {
        el.setAttribute('href', pageHash(target));
        el.setAttribute('data-wiki', target);
      } else if (!SAFE_LINK.test(href)) el.removeAttribute('href');
      else {
        el.setAttribute('target', '_blank');
        el.setAttribute('rel', 'noopener noreferrer');
        el.setAttribute('data-external', '');
      }
    } else if (el.tagName === 'IMG') {
      const src = el.getAttribute('src') ?? '';
      if (!SAFE_IMAGE.test(src)) el.removeAttribute('src');
      if (!el.hasAttribute('alt')) el.setAttribute('alt', '');
      el.setAttribute('loading', 'lazy');
    }
    if (el.hasAttribute('class') && !/^(?:language-[\w+#.-]+|hljs[\w\s-]*)$/.test(el.getAttribute('class') ?? '')) {
      el.removeAttribute('class');
    }
  });
  // [[name]], [[name#heading]], [[name|label]] (the bar escaped inside a
  // table), an embed's "!" too: a link to the page it names, written as a
  // link from the wiki's root that the hook above turns into the page's
  // address; the label alone when no page matches.
  let linking: { from: string; pages: readonly string[] } = { from: '', pages: [] };
  const wikiLinks: MarkedExtension = {
    extensions: [
      {
        name: 'wikiLink',
        level: 'inline',
        start: (src: string) => src.match(/!?\[\[/)?.index,
        tokenizer(src: string) {
          const m = /^!?\[\[([^\]|#\n]*)(?:#[^\]|\n]*)?(?:\\?\|([^\]\n]*))?\]\]/.exec(src);
          if (!m || (m[1] ?? '').trim() === '') return undefined;
          return { type: 'wikiLink', raw: m[0], name: m[1] ?? '', label: (m[2] ?? '').trim() || (m[1] ?? '').trim() };
        },
        renderer(token) {
          const label = escapeHTML(token['label'] as string);
          const target = resolveWikiLink(token['name'] as string, linking.pages, linking.from);
          if (target === null) return label;
          return `<a href="${escapeAttr('/' + target.split('/').map(encodeURIComponent).join('/'))}">${label}</a>`;
        },
      },
    ],
  };
  const chat = new Marked({ gfm: true, breaks: true, async: false }, escaping);
  const wiki = new Marked({ gfm: true, breaks: false, async: false }, escaping, wikiLinks);
  const config = {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    ALLOWED_URI_REGEXP: URI_KINDS,
  };
  const markup = (text: string, opts?: RenderOptions) => {
    if (opts?.page === undefined) return chat.parse(text) as string;
    linking = { from: opts.page, pages: opts.pages ?? [] };
    return wiki.parse(text) as string;
  };

  // Directions for every text; in the chat also a copy button for each code
  // block and the files its text names.
  function decorate(frag: DocumentFragment, chatText: boolean): void {
    const doc = win.document;
    for (const el of frag.querySelectorAll(DIR_AUTO)) el.setAttribute('dir', 'auto');
    for (const el of frag.querySelectorAll(DIR_OF_TEXT)) {
      const dir = textDir(el.textContent ?? '');
      if (dir) el.setAttribute('dir', dir);
    }
    for (const pre of frag.querySelectorAll('pre')) pre.setAttribute('dir', 'ltr');
    if (!chatText) {
      for (const code of frag.querySelectorAll('code')) code.setAttribute('dir', 'ltr');
      return;
    }
    for (const pre of [...frag.querySelectorAll('pre')]) {
      const box = doc.createElement('div');
      box.className = 'code';
      const copy = doc.createElement('button');
      copy.type = 'button';
      copy.className = 'copy';
      copy.dataset['copy'] = '';
      pre.replaceWith(box);
      box.append(copy, pre);
    }
    for (const code of frag.querySelectorAll('code')) {
      if (code.closest('pre')) continue;
      code.setAttribute('dir', 'ltr');
      const path = code.textContent ?? '';
      // A file the chat holds, as an attachment's entry names it.
      if (!path.startsWith('/') || /\s/.test(path) || path.length > 4096) continue;
      code.dataset['path'] = path;
      if (IMAGE_EXT.test(path)) {
        const img = doc.createElement('img');
        img.src = '/api/fs/raw?path=' + encodeURIComponent(path);
        img.alt = path.slice(path.lastIndexOf('/') + 1);
        img.loading = 'lazy';
        img.className = 'attached';
        code.after(img);
      }
    }
  }

  // Each direction control in the text becomes a mark, as Name.svelte
  // draws one.
  function showMarks(frag: DocumentFragment, label: (m: BidiMark) => string): void {
    const doc = win.document;
    const walk = doc.createTreeWalker(frag, 4 /* NodeFilter.SHOW_TEXT */);
    const texts: Text[] = [];
    for (let n = walk.nextNode(); n; n = walk.nextNode()) texts.push(n as Text);
    for (const node of texts) {
      const parts = splitBidi(node.data);
      if (parts.every((p) => typeof p === 'string')) continue;
      node.replaceWith(
        ...parts.map((p) => {
          if (typeof p === 'string') return p;
          const span = doc.createElement('span');
          span.className = 'bidi-mark';
          span.dir = 'ltr';
          span.setAttribute('role', 'img');
          span.title = p.code;
          span.setAttribute('aria-label', label(p));
          span.textContent = `⟨${p.mark}⟩`;
          return span;
        }),
      );
    }
  }

  function fragment(text: string, opts?: RenderOptions): DocumentFragment {
    const doc = win.document;
    if (text.length > PLAIN_ABOVE) {
      const frag = doc.createDocumentFragment();
      const p = doc.createElement('p');
      p.className = 'plain';
      p.setAttribute('dir', 'auto');
      p.textContent = text;
      frag.append(p);
      return frag;
    }
    page = opts?.page;
    let frag: DocumentFragment;
    try {
      frag = purify.sanitize(markup(text, opts), { ...config, RETURN_DOM_FRAGMENT: true }) as DocumentFragment;
    } finally {
      page = undefined;
    }
    const own = doc.importNode(frag, true);
    decorate(own, opts?.page === undefined);
    if (opts?.marks) showMarks(own, opts.marks);
    return own;
  }

  return {
    fragment,
    html(text, opts) {
      const box = win.document.createElement('div');
      box.append(fragment(text, opts));
      return box.innerHTML;
    },
    markup,
    clean(html) {
      return purify.sanitize(html, { ALLOWED_TAGS: ['span'], ALLOWED_ATTR: ['class'] }) as string;
    },
  };
}

// The renderer of this page's document, made when first asked for.
let shared: Renderer | null = null;
export const pageRenderer = (): Renderer => (shared ??= createRenderer(window));

// The languages the highlighter knows, each loaded the first time a code
// block asks for it.
const LANGUAGES: Record<string, () => Promise<{ default: unknown }>> = {
  bash: () => import('highlight.js/lib/languages/bash'),
  c: () => import('highlight.js/lib/languages/c'),
  cpp: () => import('highlight.js/lib/languages/cpp'),
  css: () => import('highlight.js/lib/languages/css'),
  diff: () => import('highlight.js/lib/languages/diff'),
  go: () => import('highlight.js/lib/languages/go'),
  javascript: () => import('highlight.js/lib/languages/javascript'),
  json: () => import('highlight.js/lib/languages/json'),
  python: () => import('highlight.js/lib/languages/python'),
  rust: () => import('highlight.js/lib/languages/rust'),
  sql: () => import('highlight.js/lib/languages/sql'),
  typescript: () => import('highlight.js/lib/languages/typescript'),
  xml: () => import('highlight.js/lib/languages/xml'),
  yaml: () => import('highlight.js/lib/languages/yaml'),
};
const ALIASES: Record<string, string> = {
  sh: 'bash', shell: 'bash', zsh: 'bash', console: 'bash', 'c++': 'cpp', cc: 'cpp', h: 'c', js: 'javascript',
  jsx: 'javascript', ts: 'typescript', tsx: 'typescript', py: 'python', html: 'xml', svg: 'xml', yml: 'yaml', rs: 'rust',
  golang: 'go', patch: 'diff',
};

export function languageOf(cls: string): string | null {
  const m = /(?:^|\s)language-([\w+#.-]+)/.exec(cls);
  if (!m) return null;
  const name = m[1]!.toLowerCase();
  const lang = ALIASES[name] ?? name;
  return lang in LANGUAGES ? lang : null;
}

type HLJS = typeof import('highlight.js/lib/core').default;
let core: Promise<HLJS> | null = null;
const loaded = new Map<string, Promise<void>>();

async function highlighter(lang: string): Promise<HLJS> {
  core ??= import('highlight.js/lib/core').then((m) => m.default);
  const hljs = await core;
  let l = loaded.get(lang);
  if (!l) {
    l = LANGUAGES[lang]!().then((m) => hljs.registerLanguage(lang, m.default as Parameters<HLJS['registerLanguage']>[1]));
    loaded.set(lang, l);
  }
  await l;
  return hljs;
}

// Highlights the code blocks under root whose language is known.
export async function highlightUnder(root: Element, r: Renderer): Promise<void> {
  for (const code of root.querySelectorAll<HTMLElement>('pre > code[class*="language-"]')) {
    const lang = languageOf(code.className);
    if (!lang || code.dataset['lit'] !== undefined) continue;
    code.dataset['lit'] = '';
    const text = code.textContent ?? '';
    if (text.length > 100_000) continue;
    const hljs = await highlighter(lang);
    if (!code.isConnected) return;
    const out = hljs.highlight(text, { language: lang, ignoreIllegals: true }).value;
    const tpl = code.ownerDocument.createElement('template');
    tpl.innerHTML = r.clean(out);
    code.replaceChildren(tpl.content);
    code.classList.add('hljs');
  }
}
