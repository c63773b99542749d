import { describe, expect, it } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { topClasses, collisions } from '../../scripts/globalcss';

const src = path.resolve(import.meta.dirname, '../../src');

describe('the global style sheets', () => {
  it('name the classes that lead each rule', () => {
    const css = `/* .comment { } */
      .a, ul.b > li { x: 1 }
      .c.d .e { x: 1 }
      @media (max-width: 40rem) { .f:hover { x: 1 } }
      [dir='rtl'] .g, :root { x: 1 }
      @keyframes spin { from { x: 1 } to { x: 2 } }`;
    expect([...topClasses(css)].sort()).toEqual(['a', 'b', 'f']);
  });
  it('find a class that leads rules in two sheets', () => {
    expect(collisions({ 'one.css': '.code { x: 1 }', 'two.css': 'div.code pre { x: 1 }', 'three.css': '.tabs { x: 1 }' })).toEqual([
      'code: one.css, two.css',
    ]);
  });
  it('define no leading class in two of the app\'s sheets', () => {
    const files: Record<string, string> = {};
    const walk = (dir: string) => {
      for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
        const p = path.join(dir, e.name);
        if (e.isDirectory()) walk(p);
        else if (e.name.endsWith('.css')) files[path.relative(src, p)] = fs.readFileSync(p, 'utf8');
      }
    };
    walk(src);
    expect(collisions(files)).toEqual([]);
  });
});
