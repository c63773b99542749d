import { describe, expect, it } from 'vitest';
import { layout } from '../../src/views/wiki/layout';
import { buildTree } from '../../src/views/wiki/tree';
import { wikiTarget } from '../../src/views/wiki/render';
import { locate, lineOf } from '../../src/views/rules/locate';
import { parseClientFile } from '../../src/api/connectors';
import { saving, type SaveResult } from '../../src/api/wiki';
import { saveNote } from '../../src/views/wiki/savenote';
import { ApiError, parseError } from '../../src/api/client';

describe('the graph layout', () => {
  // A ring of 300 pages in 6 groups with a few cross links.
  const nodes = Array.from({ length: 300 }, (_, i) => ({ id: `p${i}`, group: `g${i % 6}` }));
  const edges = nodes.map((n, i) => ({ from: n.id, to: `p${(i + 1) % 300}` }));
  for (let i = 0; i < 300; i += 25) edges.push({ from: `p${i}`, to: `p${(i + 150) % 300}` });
  const pos = layout(nodes, edges);
  const dist = (a: string, b: string) => Math.hypot(pos.get(a)!.x - pos.get(b)!.x, pos.get(a)!.y - pos.get(b)!.y);

  it('places every page at a finite point, and no two on one spot', () => {
    expect(pos.size).toBe(300);
    const seen = new Set<string>();
    for (const p of pos.values()) {
      expect(Number.isFinite(p.x) && Number.isFinite(p.y)).toBe(true);
      seen.add(`${Math.round(p.x)},${Math.round(p.y)}`);
    }
    expect(seen.size).toBeGreaterThan(290);
  });
  it('keeps linked pages nearer than pages picked at random', () => {
    let linked = 0;
    for (const e of edges) linked += dist(e.from, e.to);
    linked /= edges.length;
    let any = 0;
    for (let i = 0; i < 300; i++) any += dist(`p${i}`, `p${(i * 97 + 31) % 300}`);
    any /= 300;
    expect(linked).toBeLessThan(any / 2);
  });
  it('draws the same graph the same way every time', () => {
    const again = layout(nodes, edges);
    expect([...again.values()]).toEqual([...pos.values()]);
  });
  it('takes links to unknown pages and self links without harm', () => {
    const p = layout([{ id: 'a', group: '' }], [{ from: 'a', to: 'a' }, { from: 'a', to: 'zz' }]);
    expect(Number.isFinite(p.get('a')!.x)).toBe(true);
  });
});

describe('the page tree', () => {
  it('nests pages in folders, folders first, each level sorted', () => {
    const t = buildTree(['Agent/z.md', 'Agent/notes/b.md', 'Autopilot.md', 'Agent/a.md', 'Brain/x.md']);
    expect(t.children.map((c) => [c.name, c.page])).toEqual([
      ['Agent', false],
      ['Brain', false],
      ['Autopilot.md', true],
    ]);
    expect(t.children[0]!.children.map((c) => c.path)).toEqual(['Agent/notes', 'Agent/a.md', 'Agent/z.md']);
  });
});

describe('links between wiki pages', () => {
  it.each([
    ['Agent/a.md', 'b.md', 'Agent/b.md'],
    ['Agent/x/a.md', '../Brain.md', 'Agent/Brain.md'],
    ['Agent/a.md', '../Brain/c.md#part', 'Brain/c.md'],
    ['Agent/a.md', 'my%20page.md', 'Agent/my page.md'],
    ['Agent/a.md', '/Brain/c.md', 'Brain/c.md'],
    ['Agent/a.md', '../../up.md', null],
    ['Agent/a.md', 'https://example.com/x.md', null],
    ['Agent/a.md', 'javascript:alert(1)//.md', null],
    ['Agent/a.md', '//evil.example/x.md', null],
    ['Agent/a.md', 'picture.png', null],
  ])('from %s, %s is %s', (from, href, want) => {
    expect(wikiTarget(from, href)).toBe(want);
  });
});

describe('lines in the rules file', () => {
  const text = `[
  {
    "id": "morning",
    "kind": "schedule",
    "cron": "0 8 * * *",
    "prompt": "hi"
  },
  {
    "id": "watch",
    "kind": "sometimes",
    "match": { "kind": "x" }
  }
]
`;
  it('finds each rule and each of its members', () => {
    const loc = locate(text);
    expect(loc.syntax).toBeUndefined();
    expect(loc.rules).toEqual([2, 8]);
    expect(lineOf(loc, 1, 'kind')).toBe(10);
    expect(lineOf(loc, 0, 'cron')).toBe(5);
    // A member problem of a nested path is shown at its top member.
    expect(lineOf(loc, 1, 'match.kind')).toBe(11);
    // A member the rule lacks: the rule's first line.
    expect(lineOf(loc, 1, 'prompt')).toBe(8);
    expect(lineOf(loc, null, 'rules')).toBe(1);
  });
  it('follows the rules member of an object', () => {
    const loc = locate('{"x": [1],\n "rules": [\n  {"id": "a"}]}');
    expect(loc.rules).toEqual([3]);
    expect(loc.keys.get(0)?.get('id')).toBe(3);
  });
  it.each([
    ['[\n  {"id": "a",}\n]', 2],
    ['[\n  {"id": "a"}\n', 3],
    ['[\n  {"id": "a\n"}]', 2],
    ['[1] 2', 1],
    ['\n\n[\n  {"id": tru}]', 4],
  ])('puts the syntax error of %j on line %i', (bad, line) => {
    const loc = locate(bad);
    expect(loc.syntax?.line).toBe(line);
    expect(loc.value).toBeUndefined();
  });
});

describe("Google's client file", () => {
  it('reads a desktop and a web client, and refuses anything else', () => {
    const c = { client_id: 'id.apps', client_secret: 's3', project_id: 'p1' };
    expect(parseClientFile(JSON.stringify({ installed: c }))).toEqual(c);
    expect(parseClientFile(JSON.stringify({ web: { ...c, project_id: undefined } }))).toEqual({ ...c, project_id: '' });
    expect(parseClientFile('{"installed": {"client_id": "x"}}')).toBeNull();
    expect(parseClientFile('not json')).toBeNull();
  });
});

describe('a save refused over a newer version', () => {
  it('comes back as the version that stands now', async () => {
    const body = { error: 'conflict', path: 'Agent/a.md', content: 'theirs', sha: 'abc' };
    const r = await saving(() => Promise.reject(parseError(409, JSON.stringify(body), null)));
    expect(r).toEqual({ ok: false, conflict: body });
  });
  it('leaves every other failure a failure', async () => {
    await expect(saving(() => Promise.reject(parseError(409, '{"detail": "agent busy"}', null)))).rejects.toBeInstanceOf(ApiError);
    await expect(saving(() => Promise.reject(parseError(500, '', null)))).rejects.toBeInstanceOf(ApiError);
  });
});

describe('the line a save with git trouble shows', () => {
  const saved: SaveResult = { saved: true, committed: true, pushed: false, sha: 'a'.repeat(40), commit: 'abc1234', error: null };
  const cases: [string, Partial<SaveResult>, string | null][] = [
    ['nothing to tell without an error', {}, null],
    ['a refused push', { error: 'push failed: x', problems: [{ step: 'push', output: 'x' }] }, 'wiki.syncPush'],
    ['a failed pull', { error: 'y', problems: [{ step: 'pull', output: 'y' }] }, 'wiki.syncPull'],
    ['a pull and a push: the push is the worse', { error: 'y; push failed: x', problems: [{ step: 'pull', output: 'y' }, { step: 'push', output: 'x' }] }, 'wiki.syncPush'],
    ['a failed commit above all', { committed: false, error: 'y; commit failed: z', problems: [{ step: 'pull', output: 'y' }, { step: 'commit', output: 'z' }] }, 'wiki.syncCommit'],
    ['a server that names no steps', { error: 'something' }, 'wiki.syncOther'],
  ];
  for (const [name, change, want] of cases) {
    it(name, () => expect(saveNote({ ...saved, ...change })).toBe(want));
  }
});
