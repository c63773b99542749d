// Status, the system monitor, updates and remote access.
import { api } from './client';
import type { AccessView, DomainCheck, RemoteState, Status, SystemSnapshot, UpdateState } from './types';

export const status = () => api.get<Status>('/api/status');
export const system = (range: '1h' | '24h') => api.get<SystemSnapshot>('/api/system', { query: { range } });
export const updateState = () => api.get<UpdateState>('/api/update');
export const updateCheck = () => api.post<UpdateState>('/api/update/check');
export const updateApply = () => api.post<unknown>('/api/update/apply');

export const access = () => api.get<AccessView>('/api/access');
export const saveAccess = (v: Partial<AccessView>) => api.put<AccessView>('/api/access', v);
export const checkDomain = (domain: string) => api.post<DomainCheck>('/api/access/check-domain', { domain });

export const remoteState = () => api.get<RemoteState>('/api/desktop/remote-access');
export const setRemote = (on: boolean, bind: string | null) =>
  api.put<RemoteState>('/api/desktop/remote-access', { on, bind });
