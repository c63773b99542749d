// The settings catalogue: the schema of every visible setting by section,
// one section's values, a change of several values at once, the removal of
// a stored secret, and the proxy test.
import { api } from './client';

export type SettingType = 'bool' | 'int' | 'int?' | 'str' | 'list' | 'dict' | 'dict?';

export interface SchemaField {
  key: string;
  type: SettingType | string;
  secret: boolean;
  secret_leaves: boolean;
  apply: string;
  sensitive: boolean;
  section: string;
  label: string;
  help: string;
  internal: boolean;
  choices: string[] | null;
  default: unknown;
}

export interface SchemaSection {
  id: string;
  label: string;
  help: string;
  fields: SchemaField[];
}

// What the server shows of a stored secret: never the value itself.
export interface SecretStatus {
  set: boolean;
  hint: string | null;
  updated_at: number | null;
  needs_reentry: boolean;
}

export interface SectionValues {
  needs_reentry: string[];
  section: string;
  values: Record<string, unknown>;
}

export interface SectionChange extends SectionValues {
  changed: string[];
  scopes: Record<string, string>;
}

export interface ProxyTest {
  ok: boolean;
  url: string;
  via: string;
  error?: string;
  status?: number;
  ms?: number;
}

export const schema = () => api.get<{ sections: SchemaSection[] }>('/api/config/schema');
export const sectionValues = (id: string) => api.get<SectionValues>(`/api/config/${encodeURIComponent(id)}`);
export const changeSection = (id: string, values: Record<string, unknown>) =>
  api.patch<SectionChange>(`/api/config/${encodeURIComponent(id)}`, values);
export const clearSecret = (key: string) =>
  api.del<{ changed: string[]; scopes: Record<string, string>; status: SecretStatus }>(
    `/api/config/secret/${encodeURIComponent(key)}`,
  );
export const testProxy = (proxy: string, noProxy: string) =>
  api.post<ProxyTest>('/api/network/test', { proxy, no_proxy: noProxy });

export function isSecretStatus(v: unknown): v is SecretStatus {
  return v !== null && typeof v === 'object' && 'set' in (v as Record<string, unknown>);
}
