// Connectors to outside MCP servers: the template catalogue, the configured
// connectors with add, edit, remove and test, their OAuth sign-in (started
// here, finished by the callback page or by a pasted address), and the
// Google connector's client, services and sign-in.
import { api } from './client';

export interface TemplateField {
  key: string;
  label: string;
  secret: boolean;
  required: boolean;
  list: boolean;
  placeholder: string;
  help: string;
  check: string;
  target: { type: string; name?: string; prefix?: string };
}

export interface Template {
  id: string;
  version: string;
  name: string;
  category: string;
  auth: string; // "none", "key", "oauth", "google"
  description: string;
  description_fa: string;
  docs_url: string;
  transport: { url?: string; command?: string; args?: string[] };
  fields: TemplateField[];
  group: string;
  icon: string;
  repo: string;
  license: string;
}

export interface ConnectorState {
  status: 'ok' | 'error' | 'needs_signin' | 'needs_reentry' | 'untested' | string;
  tools?: string[];
  error?: string | null;
  checked_at?: string | null;
  oauth?: { signed_in: boolean; expires_at: number | null; pending: { expires_at: number; expires_in: number } | null };
}

export interface Connector {
  name: string;
  enabled: boolean;
  template: { id: string; version: string } | null;
  auth: string | null;
  transport: 'http' | 'sse' | 'stdio' | string;
  needs_reentry: boolean;
  state: ConnectorState;
  values?: Record<string, unknown>;
  secrets?: Record<string, boolean>;
  server?: Record<string, unknown>;
}

export interface SigninStarted {
  authorize_url: string;
  expires_at: number;
  expires_in: number;
  paste: boolean;
  redirect_uri: string;
}

export interface AddBody {
  template?: string;
  name?: string;
  values?: Record<string, unknown>;
  server?: Record<string, unknown>;
}

export interface EditBody {
  values?: Record<string, unknown>;
  server?: Record<string, unknown>;
  enabled?: boolean;
  new_name?: string;
}

const at = (name: string) => `/api/connectors/${encodeURIComponent(name)}`;

export const templates = () => api.get<{ templates: Template[] }>('/api/connectors/catalog');
export const connectors = () => api.get<Connector[]>('/api/connectors');
export const addConnector = (b: AddBody) => api.post<{ name: string; server: unknown }>('/api/connectors', b);
export const editConnector = (name: string, b: EditBody) => api.put<{ name: string; server: unknown }>(at(name), b);
export const removeConnector = (name: string) => api.del<{ ok: true; name: string }>(at(name));
export const testConnector = (name: string) => api.post<Connector>(`${at(name)}/test`);
export const signin = (name: string) => api.post<SigninStarted>(`${at(name)}/signin`, { origin: location.origin });
export const signinPaste = (name: string, url: string) =>
  api.post<{ ok: true; name: string; connector: Connector | null }>(`${at(name)}/signin/paste`, { url });
export const signinCancel = (name: string) => api.del<{ ok: true }>(`${at(name)}/signin/pending`);
export const signout = (name: string) => api.del<{ ok: true; connector: Connector }>(`${at(name)}/signin`);

export interface GoogleCard {
  enabled: boolean;
  client_id: string;
  client_secret_set: boolean;
  project_id: string;
  services: string[];
  catalog: { id: string; label: string; server: string }[];
  signed_in: boolean;
  email: string | null;
  client_matches: boolean;
  needs_consent: string[];
  pending: { expires_at: number; expires_in: number } | null;
  servers: string[];
  installed: Record<string, boolean>;
}

export interface GoogleSettings {
  enabled?: boolean;
  client_id?: string;
  client_secret?: string;
  project_id?: string;
  services?: string[];
}

export const google = () => api.get<GoogleCard>('/api/google');
export const saveGoogle = (s: GoogleSettings) => api.put<GoogleCard>('/api/google', s);
export const googleSignin = () => api.post<SigninStarted>('/api/google/signin', { origin: location.origin });
export const googlePaste = (url: string) => api.post<GoogleCard>('/api/google/signin/paste', { url });
export const googleCancel = () => api.del<GoogleCard>('/api/google/signin/pending');
export const googleSignout = () => api.del<GoogleCard>('/api/google/signin');
export const googleTest = () =>
  api.post<{ ok: boolean; email?: string; error?: string; status: GoogleCard }>('/api/google/test');

// The client file Google's console hands out ("Desktop app" or "Web
// application"): {"installed": {...}} or {"web": {...}}.
export function parseClientFile(text: string): { client_id: string; client_secret: string; project_id: string } | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  const inner = (o['installed'] ?? o['web'] ?? o) as Record<string, unknown>;
  if (!inner || typeof inner !== 'object') return null;
  const id = inner['client_id'];
  const secret = inner['client_secret'];
  if (typeof id !== 'string' || !id || typeof secret !== 'string' || !secret) return null;
  const project = inner['project_id'];
  return { client_id: id, client_secret: secret, project_id: typeof project === 'string' ? project : '' };
}
