// Sign-in, sessions and the first-run claim.
import { api } from './client';
import type { SessionRow, SetupState, EngineCheck } from './types';

export const setupState = () => api.get<SetupState>('/api/setup/state');
export const markStep = (step: string, done: boolean) =>
  api.post<{ steps: Record<string, number> }>('/api/setup/progress', { step, done });
export const engineCheck = () => api.post<EngineCheck>('/api/setup/claude-check');

export const login = (password: string) => api.post<{ ok: true }>('/api/login', { password }, { quiet401: true });
export const claim = (code: string, password: string) =>
  api.post<{ ok: true }>('/api/setup/owner', { code, password }, { quiet401: true });
export const logout = () => api.post<{ ok: true }>('/api/logout', undefined, { quiet401: true });
export const reauth = (password: string) =>
  api.post<{ ok: true; reauth_until: number }>('/api/reauth', { password }, { quiet401: true, noReauth: true });
export const changePassword = (newPassword: string) => api.post<{ ok: true }>('/api/password', { new_password: newPassword });

export const sessions = () => api.get<SessionRow[]>('/api/sessions');
export const revokeSession = (id: number) => api.del<{ ok: true }>(`/api/sessions/${id}`);
export const revokeOthers = () => api.del<{ ok: true }>('/api/sessions');
