// The agent's browser: the harness's state, the browser instances and
// their tabs, favicons, and the desktop program's own browser controls.
import { api, inDesktop, windowToken } from './client';
import { desktopTransport, websocketTransport, type Transport } from '../live/transport';

export interface BrowserStatus {
  enabled: boolean;
  version: string;
  mode: string;
  desktop: boolean;
  consent: boolean;
  state: string;
  detail: string;
  cdp_url: string;
  chrome_installed: boolean;
  in_use: boolean;
  inspect_url: string;
  last_error?: string;
  last_error_at?: string;
  diagnostic?: string;
}

export interface BrowserInstance {
  agent: number;
  name: string;
  slug?: string;
  reachable: boolean;
}

export interface Tab {
  id: string;
  title: string;
  url: string;
  favicon?: string;
  task_id?: number;
  task_title?: string;
}

const agentQuery = (agent: number) => (agent > 0 ? { agent } : undefined);

export const harness = () => api.get<BrowserStatus>('/api/tools/browser-harness');
export const instances = () => api.get<BrowserInstance[]>('/api/browser/instances');
export const tabs = (agent: number) => api.get<Tab[]>('/api/browser/tabs', { query: agentQuery(agent) });

export function faviconURL(tab: string, agent: number): string {
  const q = new URLSearchParams({ tab });
  if (agent > 0) q.set('agent', String(agent));
  return `/api/browser/favicon?${q.toString()}`;
}

// The live view's websocket address (a browser page).
export function liveURL(tab: string, agent: number, w: number, h: number): string {
  const q = new URLSearchParams({ tab, w: String(w), h: String(h), tabs: '1' });
  if (agent > 0) q.set('agent', String(agent));
  return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws/browser?${q.toString()}`;
}

// The live view's channel: the websocket in a browser; in the desktop
// window (which serves no websockets) the window's "browser" stream, whose
// hello names the tab and the view's size, and carries the window token
// without which the page's input is not taken.
export function liveTransport(tab: string, agent: number, w: number, h: number): Transport {
  if (!inDesktop()) return websocketTransport(liveURL(tab, agent, w, h));
  const hello: Record<string, unknown> = { type: 'hello', tab, token: windowToken(), width: w, height: h, tabs: true };
  if (agent > 0) hello['agent'] = agent;
  return desktopTransport({ kind: 'browser', hello });
}

// Only in the desktop program.
export const startAgentChrome = () => api.post<{ started: true }>('/api/desktop/browser/start');
export const setOwnChrome = (on: boolean) => api.put<BrowserStatus>('/api/desktop/own-chrome', { on });
export const openInspect = () => api.post<{ opened: boolean; url: string }>('/api/desktop/own-chrome/open-inspect');
