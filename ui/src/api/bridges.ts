// The chat bridges (Telegram and Bale bots): their status, a test message,
// owner pairing with its confirmation and cancel, and leaving a group.
import { api } from './client';

export interface PairingCandidate {
  id: number;
  name: string;
  username: string;
}

export interface BridgeGroup {
  id: number;
  title: string;
  type: string;
  last_used: number | null;
  on: boolean;
}

export interface Bridge {
  name: string;
  enabled: boolean;
  state: string;
  error: string | null;
  last_ok: number | null;
  username: string | null;
  owner_id: number | null;
  pairing: { expires: number; candidates: PairingCandidate[] } | null;
  // Whether a bot token is saved.
  token_set: boolean;
  mode?: string;
  group_chats?: BridgeGroup[];
}

export interface PairingCode {
  code: string;
  expires_at: number;
  command: string;
}

const n = encodeURIComponent;

export const bridges = () => api.get<Bridge[]>('/api/bridges');
export const testBridge = (name: string, text: string) =>
  api.post<{ ok: boolean; error?: string }>(`/api/bridges/${n(name)}/test`, text ? { text } : {});
export const startPairing = (name: string) => api.post<PairingCode>(`/api/bridges/${n(name)}/pairing`);
export const confirmPairing = (name: string, id: number) =>
  api.post<{ ok: true; owner_id: number }>(`/api/bridges/${n(name)}/pairing/confirm`, { id });
export const cancelPairing = (name: string) => api.del<{ ok: true }>(`/api/bridges/${n(name)}/pairing`);
export const leaveGroup = (name: string, id: number) =>
  api.post<{ ok: true }>(`/api/bridges/${n(name)}/groups/${n(String(id))}/leave`);
