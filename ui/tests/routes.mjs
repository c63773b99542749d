// Every route group of the server's route index (src/api/routes.cc) has a
// view of the web UI that calls it, or is listed below with the reason the
// UI never calls it. Groups of views that are built elsewhere are listed
// with the folder they are expected in: once that folder exists, the group
// must be called from there.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

const root = path.resolve(import.meta.dirname, '../..');
const ui = path.join(root, 'ui/src');

// The UI never calls these: the reason beside each.
const NOT_CALLED = {
  HealthRoutes: 'the health probe is for monitors and load balancers',
  StaticRoutes: 'it serves the UI itself',
  EnableDesktopHandoff: "the desktop window opens the hand-off link before the app's page exists",
  MetricsRoutes: 'the metrics are for Prometheus scrapers, not the page',
};
// Routes inside called groups that the UI never calls, with the reason.
const NOT_CALLED_ROUTES = {
  'GET /api/connectors/oauth/callback': "the service's sign-in page sends the browser there",
};
// Groups whose views are built in other folders.
const EXPECTED = {
  TasksRoutes: 'views/tasks',
  FilesRoutes: 'views/tasks',
  ChatRoutes: 'views/chat',
  QuestionsRoutes: 'views/chat',
  EnableDesktopUploads: 'views/chat',
  AgentsRoutes: 'views/agents',
  AvatarsRoutes: 'views/agents',
  InboxRoutes: 'views/inbox',
  WorkRoutes: 'views/work',
  WikiRoutes: 'views/wiki',
  RulesRoutes: 'views/rules',
  ConnectorsRoutes: 'views/connectors',
  GoogleRoutes: 'views/connectors',
};

// The route index as the server's table of route groups
// (Server::RouteGroups) writes it: a group's row {"ChatRoutes",
// chatRoutes, {, or nullptr for a group the wiring enables, then its
// routes {"GET /api/chat", S}.
export function routeIndex(text) {
  const out = [];
  const re = /\{"(\w+)",\s*(?:\w+Routes|nullptr),|\{"([A-Z]+ )?([^"]+)",\s*[PSRU][,}]/g;
  const start = text.indexOf('Server::RouteGroups()');
  let group = '';
  for (const m of text.slice(start).matchAll(re)) {
    if (m[1] !== undefined) group = m[1];
    else out.push({ group, method: (m[2] ?? '').trim(), path: m[3] });
  }
  return out;
}

function sources(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...sources(p));
    else if (/\.(ts|svelte)$/.test(e.name)) out.push({ file: path.relative(ui, p), text: fs.readFileSync(p, 'utf8') });
  }
  return out;
}

const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const OPEN = '[\'"`}]';
const CLOSE = '[\'"`?]';

// The client's verb of each method (api.get, api.post...).
const VERB = { GET: 'get', POST: 'post', PUT: 'put', PATCH: 'patch', DELETE: 'del' };

// Whether the call just before a path's text is of the route's method: the
// nearest client verb before it, or for GET none at all (an address for a
// socket, an image or a link).
function ofMethod(method, text, at) {
  const before = text.slice(Math.max(0, at - 120), at);
  const verbs = [...before.matchAll(/\.(get|post|put|patch|del)\s*[<(]/g)];
  if (verbs.length === 0) return method === 'GET' || method === '';
  return verbs[verbs.length - 1][1] === VERB[method];
}

// A route is called from a file that writes its path as a string, after a
// call of its method: the whole path when it has no parameter; else its
// fixed start followed by a template part, and its fixed end (after the
// last parameter) closing a string.
export function calls(route, text) {
  const parts = route.path.split(/\{[^}]+\}/);
  let re;
  if (parts.length === 1) re = new RegExp(OPEN + esc(route.path) + CLOSE, 'g');
  else if (parts[parts.length - 1] === '') re = new RegExp(OPEN + esc(parts[0]) + '\\$\\{[^}]*\\}' + CLOSE, 'g');
  else re = new RegExp(OPEN + esc(parts[0]) + '\\$\\{', 'g');
  const heads = [...text.matchAll(re)].filter((m) => ofMethod(route.method, text, m.index));
  if (heads.length === 0) return false;
  const tail = parts.length > 1 ? parts[parts.length - 1] : '';
  return tail === '' || new RegExp(esc(tail) + CLOSE).test(text);
}

const index = routeIndex(fs.readFileSync(path.join(root, 'src/api/routes.cc'), 'utf8'));
const files = sources(ui);

test('the route index is read', () => {
  assert.ok(index.length > 100, `only ${index.length} routes read`);
  assert.ok(index.some((r) => r.group === 'BridgesRoutes' && r.path === '/api/bridges/{name}/pairing/confirm'));
});

test('every route group is called by a view, or listed with its reason', () => {
  const groups = new Map();
  for (const r of index) {
    if (!groups.has(r.group)) groups.set(r.group, []);
    groups.get(r.group).push(r);
  }
  const missing = [];
  const pending = [];
  for (const [group, routes] of groups) {
    if (group in NOT_CALLED) continue;
    const from = files.filter((f) => routes.some((r) => calls(r, f.text)));
    if (from.length > 0) continue;
    const where = EXPECTED[group];
    if (where && !fs.existsSync(path.join(ui, where))) {
      pending.push(`${group} (expected from ui/src/${where})`);
      continue;
    }
    missing.push(where ? `${group} (ui/src/${where} calls none of its routes)` : group);
  }
  if (pending.length) console.log(`route groups whose views are not here yet:\n  ${pending.join('\n  ')}`);
  // The routes of called groups that no file calls, for the record.
  const unused = index.filter(
    (r) => !(r.group in NOT_CALLED) && !(`${r.method} ${r.path}` in NOT_CALLED_ROUTES) && !files.some((f) => calls(r, f.text)),
  );
  if (unused.length) console.log(`routes no view calls yet:\n  ${unused.map((r) => `${r.method} ${r.path}`).join('\n  ')}`);
  assert.deepEqual(missing, [], 'route groups that no view calls');
});
