// @vitest-environment jsdom
// The Markdown sanitiser: hostile texts come out inert, links open outside
// the app, blocks take their own direction, files named by path are marked.
import { describe, expect, test } from 'vitest';
import { createRenderer, languageOf, PLAIN_ABOVE, type RenderOptions } from '../../src/lib/markdown';

const r = createRenderer(window);

function dom(text: string, opts?: RenderOptions): HTMLDivElement {
  const box = document.createElement('div');
  box.append(r.fragment(text, opts));
  return box;
}

// Every attribute of every element, to look for handlers and script addresses.
function attrs(box: Element): string[] {
  return [...box.querySelectorAll('*')].flatMap((e) => [...e.attributes].map((a) => `${e.tagName.toLowerCase()} ${a.name}=${a.value}`));
}

describe('hostile texts render inert', () => {
  const cases: [string, string][] = [
    ['script tag', '<script>alert(1)</script>'],
    ['onerror', '<img src=x onerror="alert(1)">'],
    ['javascript link', '[x](javascript:alert(1))'],
    ['raw javascript link', '<a href="javascript:alert(1)">x</a>'],
    ['entity-encoded scheme', '[x](jav&#x61;script:alert(1))'],
    ['svg with script', '<svg onload="alert(1)"><script>alert(2)</script></svg>'],
    ['iframe', '<iframe src="https://example.com"></iframe>'],
    ['style attribute', '<p style="background:url(javascript:alert(1))">x</p>'],
    ['image with a script address', '![x](javascript:alert(1))'],
    ['data address', '[x](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)'],
    ['form', '<form action="https://example.com"><input name=a><button>go</button></form>'],
    ['details ontoggle', '<details open ontoggle=alert(1)>x</details>'],
    ['math', '<math><mtext><script>alert(1)</script></mtext></math>'],
  ];
  test.each(cases)('%s', (_, text) => {
    const box = dom(text);
    expect(box.querySelector('script, svg, iframe, form, input, math, style, object, embed')).toBeNull();
    for (const a of attrs(box)) {
      expect(a).not.toMatch(/ on\w+=/);
      expect(a).not.toMatch(/=\s*(?:javascript|data|vbscript):/i);
      expect(a).not.toMatch(/ style=/);
    }
  });

  test('raw HTML shows as text', () => {
    const box = dom('<b onclick="x()">bold?</b>');
    expect(box.querySelector('b')).toBeNull();
    expect(box.textContent).toContain('<b onclick="x()">bold?</b>');
  });

  test('a text above the Markdown limit is plain text', () => {
    const box = dom('<script>x</script>' + 'y'.repeat(PLAIN_ABOVE));
    expect(box.children.length).toBe(1);
    expect(box.querySelector('p.plain')?.textContent?.startsWith('<script>')).toBe(true);
  });
});

// Texts that try to add an attribute of their own through what marked
// writes: the image's alt text and title, the link's title and address.
describe('no text becomes an attribute of its own', () => {
  const cases: [string, string][] = [
    ['image alt text', '![a" onerror="alert(1)"](x)'],
    ['image alt text, single quote', "![a' onerror='alert(1)'](x)"],
    ['image alt text with markup', '![a *b* `c" onload="d`](x)'],
    ['image title', '![a](x "t\\" onerror=\\"alert(1)")'],
    ['link title', '[a](https://example.com "t\\" onmouseover=\\"alert(1)")'],
    ['link address', '[a](<https://example.com/" onclick="alert(1)>)'],
    ['image in a link', '[![a" onerror="alert(1)"](x)](https://example.com)'],
  ];
  const box = document.createElement('div');
  const elements = (html: string) => {
    box.innerHTML = html.replace(/<img /g, '<x-img ');
    return [...box.querySelectorAll('*')];
  };
  test.each(cases)('%s, in the chat and in a wiki page', (_, text) => {
    for (const opts of [undefined, { page: 'Agent/a.md' }]) {
      // Before sanitising: only the attributes marked itself writes.
      for (const el of elements(r.markup(text, opts))) {
        for (const a of el.getAttributeNames()) expect(['src', 'alt', 'title', 'href']).toContain(a);
      }
      for (const el of dom(text, opts).querySelectorAll('*')) {
        expect(el.getAttributeNames().filter((a) => a.startsWith('on'))).toEqual([]);
      }
    }
  });
  test('the alt text keeps what it says', () => {
    expect(dom('![a" & b](/api/files/' + '0'.repeat(32) + ')').querySelector('img')!.getAttribute('alt')).toBe('a" & b');
  });
});

test('direction controls shown as marks where asked, kept as text elsewhere', () => {
  const text = 'Pay invoice\u202Efdp.exe?\n\n`a\u2066b`';
  const marked = dom(text, { marks: (m) => `control ${m.mark}` });
  expect([...marked.querySelectorAll('.bidi-mark')].map((m) => [m.textContent, m.getAttribute('aria-label'), m.getAttribute('title')])).toEqual([
    ['⟨RLO⟩', 'control RLO', 'U+202E'],
    ['⟨LRI⟩', 'control LRI', 'U+2066'],
  ]);
  expect(marked.textContent).not.toMatch(/[\u202A-\u202E\u2066-\u2069]/);
  const plain = dom(text);
  expect(plain.querySelector('.bidi-mark')).toBeNull();
  expect(plain.querySelector('p')!.textContent).toBe('Pay invoice\u202Efdp.exe?');
});

describe('a wiki page', () => {
  const page = (text: string) => dom(text, { page: 'Agent/notes.md' });
  test('links to pages stay in the app; other links open outside; others lose their address', () => {
    const box = page('[o](other.md) [u](../Brain/up.md#x) [s](https://example.com/) [j](javascript:alert(1)) [r](//evil.example/x.md)');
    expect([...box.querySelectorAll('a')].map((a) => [a.getAttribute('href'), a.dataset['wiki'] ?? null, a.target])).toEqual([
      ['#/wiki/Agent/other.md', 'Agent/other.md', ''],
      ['#/wiki/Brain/up.md', 'Brain/up.md', ''],
      ['https://example.com/', null, '_blank'],
      [null, null, ''],
      [null, null, ''],
    ]);
  });
  test('[[name]] links open the page they name, matched as the link graph matches them', () => {
    const pages = ['Agent/knowledge/index.md', 'Agent/workflows/index.md', 'Brain/Memory.md', 'Brain/Old/Memory.md', 'Agent/knowledge/sub-agents.md'];
    const cases: [string, string | null, string][] = [
      ['[[index]]', 'Agent/knowledge/index.md', 'index'],
      ['[[Memory]]', 'Brain/Memory.md', 'Memory'],
      ['[[memory|the memory]]', 'Brain/Memory.md', 'the memory'],
      ['[[Old/Memory#Top]]', 'Brain/Old/Memory.md', 'Old/Memory'],
      ['[[old/memory]]', 'Brain/Old/Memory.md', 'old/memory'],
      ['![[Memory]]', 'Brain/Memory.md', 'Memory'],
      ['[[Nowhere]]', null, 'Nowhere'],
      ['`[[Memory]]`', null, '[[Memory]]'],
    ];
    for (const [text, want, label] of cases) {
      const box = dom(text, { page: 'Agent/knowledge/sub-agents.md', pages });
      const a = box.querySelector('a');
      expect([a?.dataset['wiki'] ?? null, a?.getAttribute('href') ?? null, box.textContent.trim()], text).toEqual([
        want,
        want === null ? null : '#/wiki/' + want,
        label,
      ]);
    }
    // A table cell's escaped bar; a name that is markup stays text.
    const cell = dom('| a |\n|---|\n| [[Memory\\|mem]] |', { page: 'x.md', pages });
    expect(cell.querySelector('td a')?.textContent).toBe('mem');
    const hostile = dom('[[<img src=x onerror=alert(1)>]]', { page: 'x.md', pages: ['<img src=x onerror=alert(1)>.md'] });
    expect(hostile.querySelector('img')).toBeNull();
  });
  test('single line breaks join lines; code blocks are plain; pictures only from this server', () => {
    const box = page('one\ntwo\n\n```\nx\n```\n\n![p](https://tracker.example/p.gif) ![q](data:image/png;base64,AAAA)');
    expect(box.querySelector('p')!.innerHTML).toBe('one\ntwo');
    expect(box.querySelector('div.code, button')).toBeNull();
    expect([...box.querySelectorAll('img')].map((i) => i.getAttribute('src'))).toEqual([null, 'data:image/png;base64,AAAA']);
  });
});

describe('links, direction, code, files', () => {
  test('links open outside the app without a referrer or an opener', () => {
    const a = dom('see [the site](https://example.com/x) or mail@example.com').querySelector('a')!;
    expect(a.getAttribute('href')).toBe('https://example.com/x');
    expect(a.target).toBe('_blank');
    expect(a.rel).toBe('noopener noreferrer');
  });

  test('each block takes its direction from its own text; code stays left to right', () => {
    const box = dom('سلام\n\nHello\n\n- یک\n- two\n\n> نقل\n\n| a | ب |\n|---|---|\n| 1 | ۲ |\n\n```js\nx()\n```\n\nuse `npm ci`');
    for (const el of box.querySelectorAll('p, li, td, th')) expect(el.getAttribute('dir')).toBe('auto');
    expect(box.querySelector('pre')!.getAttribute('dir')).toBe('ltr');
    expect([...box.querySelectorAll('p > code')].map((c) => c.getAttribute('dir'))).toEqual(['ltr']);
  });

  // A quote or a list holds blocks with a direction of their own, which
  // dir="auto" does not look into: it takes its first letter's direction.
  test.each([
    ['> نقل قول\n> دوم', 'blockquote', 'rtl'],
    ['> A quote', 'blockquote', 'ltr'],
    ['> ۱۲۳ `x` نقل', 'blockquote', 'ltr'],
    ['1. یک\n2. دو', 'ol', 'rtl'],
    ['- one\n- دو', 'ul', 'ltr'],
  ])('%j: its %s is %s', (text, tag, dir) => {
    expect(dom(text).querySelector(tag)!.getAttribute('dir')).toBe(dir);
  });

  test('a code block gets a copy button and keeps its language', () => {
    const box = dom('```python\nprint(1)\n```');
    const wrap = box.querySelector('div.code')!;
    expect(wrap.querySelector('button[data-copy]')).not.toBeNull();
    expect(wrap.querySelector('pre > code')!.className).toBe('language-python');
  });

  test("an attachment's entry marks its path; an image is shown from the server", () => {
    const box = dom('- `/data/tasks/1/pic.png`\n- `/data/tasks/1/a b.txt`\n- `/data/tasks/1/report.pdf`\n- `relative.png`');
    expect([...box.querySelectorAll('code[data-path]')].map((c) => c.getAttribute('data-path'))).toEqual([
      '/data/tasks/1/pic.png',
      '/data/tasks/1/report.pdf',
    ]);
    const imgs = [...box.querySelectorAll('img')];
    expect(imgs.map((i) => i.getAttribute('src'))).toEqual(['/api/fs/raw?path=%2Fdata%2Ftasks%2F1%2Fpic.png']);
  });

  test('images from elsewhere lose their address', () => {
    const img = dom('![x](https://tracker.example/p.gif)').querySelector('img')!;
    expect(img.hasAttribute('src')).toBe(false);
  });

  test('highlighter output keeps only its spans', () => {
    expect(r.clean('<span class="hljs-keyword">def</span><img src=x onerror=alert(1)>')).toBe('<span class="hljs-keyword">def</span>');
  });

  test.each([
    ['language-js', 'javascript'],
    ['language-sh', 'bash'],
    ['language-C++', 'cpp'],
    ['language-cobol', null],
    ['other', null],
  ])('language of %s', (cls, want) => expect(languageOf(cls)).toBe(want));
});
