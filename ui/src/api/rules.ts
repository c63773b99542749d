// The rules file: its rules with their problems and firing state, a save of
// the whole list against the version last read, and firing one rule now.
import { api } from './client';
import { saving, type Saved, type SaveResult } from './wiki';

export interface RuleProblem {
  index: number | null;
  id: unknown;
  field: string;
  error: string;
}

export interface RulesView {
  path: string;
  exists: boolean;
  sha: string | null;
  rules: unknown;
  errors: RuleProblem[];
  state: Record<string, { last_fired?: number | null }>;
  owners: Record<string, unknown>;
}

// A fired rule answers the task (or message) it made, or {fired: false,
// reason} when the engine held it back.
export interface FireResult {
  id?: number;
  status?: string;
  title?: string;
  fired?: boolean;
  reason?: string;
  [key: string]: unknown;
}

export const rules = () => api.get<RulesView>('/api/rules');
export const saveRules = (list: unknown, sha: string | null): Promise<Saved> =>
  saving(() => api.put<SaveResult>('/api/rules', { rules: list, sha }));
export const fire = (id: string) => api.post<FireResult>(`/api/rules/${encodeURIComponent(id)}/run`);
