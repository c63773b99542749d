// The workspace: its page tree and link graph, one page read and saved
// against its version token, the skills the engine sees and the signed
// skill catalogue with its installs and removals.
import { api, ApiError } from './client';

export interface TreeEntry {
  path: string;
  size: number;
  mtime: number;
}

export interface GraphNode {
  path: string;
  title: string;
  group: string;
  size: number;
  mtime: number;
  out: number;
  in: number;
}

export interface GraphEdge {
  from: string;
  to: string;
}

export interface Graph {
  nodes: GraphNode[];
  edges: GraphEdge[];
}

export interface Page {
  path: string;
  content: string;
  sha: string;
  mtime: number;
}

// A git step of a save that did not go through, with git's own text.
export interface SaveProblem {
  step: 'pull' | 'commit' | 'push' | string;
  output: string;
}

export interface SaveResult {
  saved: boolean;
  committed: boolean;
  pushed: boolean;
  sha: string;
  commit: string | null;
  error: string | null;
  // Present when error is: the steps behind it, in order.
  problems?: SaveProblem[];
}

// What the server tells of a file of the workspace that changed (the
// "wiki" event): a page saved from here, from another tab, by the agent or
// by any other client.
export interface WikiChange {
  type: 'wiki';
  change: 'created' | 'updated' | 'skill' | string;
  path: string;
  sha: string | null;
  commit: string | null;
}

// What a 409 answers: the version that stands now (content and sha null
// when the page does not exist).
export interface Conflict {
  error: 'conflict';
  path: string;
  content: string | null;
  sha: string | null;
}

export type Saved = { ok: true; result: SaveResult } | { ok: false; conflict: Conflict };

export function asConflict(e: unknown): Conflict | null {
  if (!(e instanceof ApiError) || e.status !== 409) return null;
  const b = e.body as Partial<Conflict> | null;
  if (!b || b.error !== 'conflict') return null;
  return { error: 'conflict', path: String(b.path ?? ''), content: b.content ?? null, sha: b.sha ?? null };
}

// saving: a save whose refusal because of someone else's change comes back
// as a value, with the version that stands now; every other failure throws.
export async function saving(run: () => Promise<SaveResult>): Promise<Saved> {
  try {
    return { ok: true, result: await run() };
  } catch (e) {
    const c = asConflict(e);
    if (c) return { ok: false, conflict: c };
    throw e;
  }
}

export const tree = () => api.get<{ files: TreeEntry[] }>('/api/wiki/tree');
export const graph = () => api.get<Graph>('/api/wiki/graph');
export const page = (path: string) => api.get<Page>('/api/wiki/page', { query: { path } });
// sha: the version last read; null for a page that should not exist yet.
export const savePage = (path: string, content: string, sha: string | null) =>
  saving(() => api.put<SaveResult>('/api/wiki/page', { content, sha }, { query: { path } }));

export interface SkillRow {
  name: string;
  dir: string;
  description: string;
  source: 'wiki' | 'plugin' | 'account' | string;
  plugin: string | null;
  path: string;
}

export interface SkillPage extends SkillRow {
  content: string;
  sha: string;
  mtime: number;
}

export type ItemStatus = 'available' | 'taken' | 'modified' | 'update' | 'installed';

export interface CatalogItem {
  slug: string;
  name: string;
  title_fa: string;
  description: string;
  description_fa: string;
  category: string;
  version: string;
  permissions: string[];
  license: string;
  attribution?: string;
  size: number;
  pack?: string;
  scripts?: { path: string; caps?: string[] }[];
  status: ItemStatus | string;
  installed_version: string;
  installed_at: number;
  in_default: boolean;
}

export interface CatalogPack {
  slug: string;
  group: string;
  title_fa: string;
  description_fa: string;
  category: string;
  version: string;
  license: string;
  removed_fa?: string;
  recommended?: boolean;
  members: string[];
  status: 'available' | 'partial' | 'update' | 'modified' | 'installed' | string;
  installed: number;
  total: number;
  size: number;
  scripts: number;
  permissions: string[];
  caps: string[];
}

export interface Catalog {
  packs: CatalogPack[];
  items: CatalogItem[];
  default: string[];
}

export interface BundleRow {
  slug: string;
  status: string;
  error?: string;
}

const flags = (o: Record<string, boolean>) =>
  Object.fromEntries(Object.entries(o).map(([k, v]) => [k, v ? 'true' : 'false']));

export const skills = () => api.get<SkillRow[]>('/api/skills');
export const skill = (name: string) => api.get<SkillPage>(`/api/skills/${encodeURIComponent(name)}`);
export const catalog = () => api.get<Catalog>('/api/skills/catalog');
export const install = (slug: string, force: boolean) =>
  api.post<CatalogItem>(`/api/skills/catalog/${encodeURIComponent(slug)}/install`, undefined, {
    query: flags({ force, consent: true }),
  });
export const remove = (slug: string) => api.del<CatalogItem>(`/api/skills/catalog/${encodeURIComponent(slug)}`);
export const installDefault = () =>
  api.post<BundleRow[]>('/api/skills/catalog/bundles/default/install', undefined, { query: flags({ consent: true }) });
export const installPack = (slug: string) =>
  api.post<BundleRow[]>(`/api/skills/catalog/packs/${encodeURIComponent(slug)}/install`, undefined, {
    query: flags({ consent: true }),
  });
export const removePack = (slug: string) => api.del<BundleRow[]>(`/api/skills/catalog/packs/${encodeURIComponent(slug)}`);
