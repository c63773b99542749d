// The maker account (Orim): the sign-in flow, the account's state, the
// wallet (plan, balance, limits), sign-out and resuming after a limit.
import { api } from './client';

export interface SigninStart {
  authorize_url: string;
  mode: 'paste' | 'loopback' | string;
  expires_in: number;
}

export interface FlowStatus {
  state: 'idle' | 'pending' | 'confirm' | 'done' | 'denied' | 'expired' | 'error' | string;
  mode?: string;
  authorize_url?: string;
  expires_at?: number;
  account?: Record<string, unknown>;
  confirm_by?: number;
  error?: string;
}

export interface AccountStatus {
  account: Record<string, unknown> | null;
  checked_at: number | null;
  method: string;
  state: string;
  stale: boolean;
  issuer?: string;
  dashboard_url?: string;
}

// A usage window of the account: how much of it is used, and when it
// starts again.
export interface UsageWindow {
  used_pct: number;
  resets_at: number | null;
}

export interface UsageWindows {
  five_hour: UsageWindow | null;
  weekly: UsageWindow | null;
}

export interface Wallet {
  plan: unknown;
  balance: unknown;
  billing: unknown;
  limits: UsageWindows | null;
  signed_in: boolean;
  available: boolean;
  plan_known: boolean;
  checked_at: number | null;
}

export interface HostedMCP {
  enabled: boolean;
  signed_in: boolean;
  available: string;
}

export const startSignin = () => api.post<SigninStart>('/api/kelmo/signin/start');
export const signinState = () => api.get<FlowStatus>('/api/kelmo/signin');
export const cancelSignin = () => api.del<FlowStatus>('/api/kelmo/signin');
export const pasteCode = (code: string) => api.post<FlowStatus>('/api/kelmo/signin/paste', { code });
export const confirmSignin = (accept: boolean) => api.post<FlowStatus>('/api/kelmo/signin/confirm', { accept });
export const signOut = () => api.post<{ ok: true; revoked: boolean }>('/api/kelmo/signout');
export const checkAccount = () => api.post<AccountStatus>('/api/kelmo/check');
export const wallet = (fresh = false) => api.get<Wallet>('/api/kelmo/wallet', { query: { fresh: fresh ? '1' : undefined } });
export const resume = () => api.post<{ ok: true; limit: unknown; checked: boolean }>('/api/kelmo/resume');
export const hostedMCP = () => api.get<HostedMCP>('/api/tools/kelmo-mcp');
export const usage = () => api.get<unknown>('/api/usage');
