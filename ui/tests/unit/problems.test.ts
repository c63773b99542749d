import { describe, expect, it } from 'vitest';
import { blockerOf, problemsOf, setupSteps } from '../../src/lib/problems';
import type { Status } from '../../src/api/types';

function status(over: Partial<Status> = {}, claude: Partial<Status['claude']> = {}): Status {
  return {
    version: '1', dev_mode: false, running: 0, queued: 0, waiting: 0, open_questions: 0, blocked: null,
    claude: { found: true, version: '2', bin: '/bin/claude', auth: 'account', signin_needed: false, ...claude },
    owner: false, warnings: [], bind: { host: '127.0.0.1', port: 1, loopback: true, tls: false },
    needs_reentry: [], bridges: [], doctor: [], kelmo: null, ...over,
  };
}
const bridge = (name: string, enabled: boolean, state: string, error: string | null = null) => ({ name, enabled, state, error, username: null });

describe('problemsOf', () => {
  it.each([
    ['a working agent', status(), []],
    ['no engine (the sign-in is not asked for too)', status({}, { found: false, signin_needed: true }), ['engine']],
    ['not signed in', status({}, { signin_needed: true }), ['signin']],
    ['a failing bridge, not a disabled one', status({ bridges: [bridge('telegram', true, 'auth_failed', 'no bot token'), bridge('bale', false, 'disabled')] }), ['bridge-telegram']],
    [
      'a failed check, not a warning, and not twice for the account',
      status({ doctor: [{ name: 'disk', status: 'fail', detail: 'full' }, { name: 'git', status: 'warn', detail: '' }, { name: 'account', status: 'fail', detail: '' }] }, { signin_needed: true }),
      ['signin', 'doctor-disk'],
    ],
  ])('%s', (_, s, ids) => {
    expect(problemsOf(s).map((p) => p.id)).toEqual(ids);
  });

  it('sends each problem where it is mended', () => {
    const s = status({ doctor: [{ name: 'disk', status: 'fail', detail: '' }, { name: 'odd', status: 'fail', detail: '' }] }, { signin_needed: true });
    expect(problemsOf(s).map((p) => ('href' in p.mend ? p.mend.href : p.mend.run))).toEqual(['#/account', '#/storage', '#/system']);
    expect(problemsOf(status({}, { found: false }))[0]!.mend).toMatchObject({ run: 'engine-check' });
  });
});

describe('blockerOf', () => {
  it.each([
    [null, null],
    [status(), null],
    [status({}, { found: false }), 'engine'],
    [status({ blocked: 'Sign in' }, { signin_needed: true }), 'signin'],
    [status({ blocked: 'paused' }), 'other'],
  ])('%#', (s, want) => expect(blockerOf(s)).toBe(want));
});

describe('setupSteps', () => {
  it('reads each step from the server, and only an optional step not done counts as skipped', () => {
    const s = status({ owner: true, bridges: [bridge('bale', true, 'running')] }, { signin_needed: true });
    const steps = setupSteps({ status: s, steps: { account: 1, password: 1, remote: 1 }, remoteOn: false });
    expect(steps.map((x) => [x.id, x.done, x.skipped])).toEqual([
      ['engine', true, false],
      ['account', false, false],
      ['password', true, false],
      ['bridges', true, false],
      ['remote', false, true],
    ]);
  });
});
