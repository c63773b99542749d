// What stands between the owner and a working agent, read from the status
// answer: each problem with the one action that mends it, and the set-up
// steps with their real state. Home, the first-run flow and the chat share
// these, so all three say the same thing.
import type { Status } from '../api/types';
import type { Key } from '../i18n/translate';

// An action is a place to go (a view's address) or the engine check, which
// the view runs in place.
export type Mend = { href: string; key: Key } | { run: 'engine-check'; key: Key };

export interface Problem {
  id: string;
  key: Key;
  // The server's own words for it (a bridge's error, a check's detail),
  // shown isolated beside the owner's text.
  detail?: string;
  name?: string;
  mend: Mend;
}

// Why a chat message cannot start: none when nothing blocks it.
export type Blocker = 'engine' | 'signin' | 'other';

export function blockerOf(s: Status | null): Blocker | null {
  if (!s) return null;
  if (!s.claude.found) return 'engine';
  if (s.claude.signin_needed) return 'signin';
  return s.blocked ? 'other' : null;
}

export const blockerMend: Record<Blocker, Mend> = {
  engine: { run: 'engine-check', key: 'problem.engine.mend' },
  signin: { href: '#/account', key: 'problem.signin.mend' },
  other: { href: '#/', key: 'problem.other.mend' },
};

// Where each doctor check is mended; a check not named here is looked at
// on the System view.
const DOCTOR_VIEW: Record<string, string> = {
  engine: '#/settings',
  account: '#/account',
  proxy: '#/settings',
  wiki_remote: '#/wiki',
  cdp: '#/browser',
  disk: '#/storage',
};

// A bridge that is on but cannot reach its service.
const failing = (b: Status['bridges'][number]) => b.enabled && (Boolean(b.error) || b.state === 'auth_failed');

export function problemsOf(s: Status): Problem[] {
  const out: Problem[] = [];
  if (!s.claude.found) out.push({ id: 'engine', key: 'problem.engine', mend: blockerMend.engine });
  else if (s.claude.signin_needed) out.push({ id: 'signin', key: 'problem.signin', mend: blockerMend.signin });
  for (const b of s.bridges) {
    if (failing(b)) out.push({ id: `bridge-${b.name}`, key: 'problem.bridge', name: b.name, detail: b.error ?? b.state, mend: { href: '#/bridges', key: 'problem.bridge.mend' } });
  }
  for (const c of s.doctor) {
    if (c.status !== 'fail') continue;
    // The engine and the account have their own problem above.
    if ((c.name === 'engine' && !s.claude.found) || (c.name === 'account' && s.claude.signin_needed)) continue;
    out.push({ id: `doctor-${c.name}`, key: 'problem.doctor', name: c.name, detail: c.detail, mend: { href: DOCTOR_VIEW[c.name] ?? '#/system', key: 'problem.doctor.mend' } });
  }
  return out;
}

// The set-up steps, in the order an owner does them. A step is done when the
// server says so; an optional step may also be skipped, which the server
// keeps in the set-up progress under the step's id.
export interface SetupStep {
  id: 'engine' | 'account' | 'password' | 'bridges' | 'remote';
  key: Key;
  href: string;
  optional: boolean;
  done: boolean;
  skipped: boolean;
}

export interface SetupFacts {
  status: Status;
  steps: Record<string, number>;
  remoteOn: boolean;
}

export function setupSteps({ status: s, steps, remoteOn }: SetupFacts): SetupStep[] {
  const step = (id: SetupStep['id'], key: Key, href: string, optional: boolean, done: boolean): SetupStep => ({
    id,
    key,
    href,
    optional,
    done,
    skipped: optional && !done && id in steps,
  });
  return [
    step('engine', 'setup.step.engine', '#/settings', false, s.claude.found),
    step('account', 'setup.step.account', '#/account', false, !s.claude.signin_needed),
    step('password', 'setup.step.password', '#/security', true, s.owner),
    step('bridges', 'setup.step.bridges', '#/bridges', true, s.bridges.some((b) => b.enabled && !failing(b))),
    step('remote', 'setup.step.remote', '#/access', true, remoteOn),
  ];
}
