// The shapes the server answers, as far as the views read them.

export interface FieldErrorItem {
  type: string;
  loc: (string | number)[];
  msg: string;
  input?: unknown;
  ctx?: Record<string, unknown>;
}

export interface SetupState {
  owner: boolean;
  steps: Record<string, number> | null;
}

export interface EngineCheck {
  bin: string | null;
  found: boolean;
  version: string | null;
  auth: string;
  result: string;
  detail: string;
}

export interface DoctorCheck {
  name: string;
  status: 'ok' | 'warn' | 'fail' | 'skip' | string;
  detail: string;
  version?: string | null;
}

export interface BridgeStatus {
  name: string;
  enabled: boolean;
  state: string;
  error: string | null;
  username: string | null;
}

export interface KelmoStatus {
  account: { email?: string; name?: string } | string | null;
  state: string;
  method: string;
  stale: boolean;
}

export interface Status {
  version: string;
  dev_mode: boolean;
  running: number;
  queued: number;
  waiting: number;
  open_questions: number;
  blocked: string | null;
  claude: { found: boolean; version: string | null; bin: string | null; auth: string; signin_needed: boolean };
  owner: boolean;
  warnings: string[];
  bind: { host: string; port: number; loopback: boolean; tls: boolean };
  needs_reentry: string[];
  bridges: BridgeStatus[];
  doctor: DoctorCheck[];
  kelmo: KelmoStatus | null;
}

export interface SessionRow {
  id: number;
  created: number;
  last_seen: number;
  ip: string;
  user_agent: string;
  current: boolean;
}

export interface SystemSnapshot {
  ts: number;
  range: '1h' | '24h';
  interval: number;
  boot_time: number;
  cpu: { percent: number; cores: number; physical: number; load: number[] };
  memory: { total: number; used: number; available: number; percent: number };
  disks: { path: string; total: number; used: number; free: number; percent: number }[];
  history: { ts: number; cpu: number; mem: number; disk: number }[];
}

export interface UpdateState {
  auto: boolean;
  marker?: unknown;
  status: { current: string; newer: boolean; latest?: string; configured: boolean; checked: string; error?: string };
}

export interface AccessView {
  domain: string;
  tls: 'proxy' | 'builtin' | string;
  email: string;
  staging: boolean;
  trusted_proxies: string[];
  api_port: number;
  https: boolean;
  builtin: { running: boolean; error: string; cert_expires: number };
}

export interface DomainCheck {
  domain: string;
  addresses: string[];
  checks: { id: 'dns' | 'port80' | 'port443' | string; level: 'ok' | 'warn' | 'fail' | string; detail: string }[];
  ready: boolean;
}

export interface RemoteState {
  on: boolean;
  bind: string;
  port: number;
  url: string;
  error: string;
  addresses: string[];
}
