// The inbox's kinds, actions and outcomes as the reader sees them.
import type { Key } from '../../i18n/translate';
import type { InboxEntry, InboxView } from '../../api/inbox';

export const kindKey: Record<string, Key> = {
  alert: 'inbox.kind.alert',
  followup: 'inbox.kind.followup',
  question: 'inbox.kind.question',
  approval: 'inbox.kind.approval',
  decision: 'inbox.kind.decision',
  review: 'inbox.kind.review',
  agent_draft: 'inbox.kind.agent_draft',
};

export const actionKey: Record<string, Key> = {
  acknowledge: 'inbox.act.acknowledge',
  dismiss: 'inbox.act.dismiss',
  snooze: 'inbox.act.snooze',
  unsnooze: 'inbox.act.unsnooze',
  done: 'inbox.act.done',
  answer: 'inbox.act.answer',
  accept: 'inbox.act.accept',
  request_changes: 'inbox.act.request_changes',
  approve: 'inbox.act.approve',
  reject: 'inbox.act.reject',
};

export const statusKey: Record<string, Key> = {
  open: 'inbox.status.open',
  snoozed: 'inbox.status.snoozed',
  handled: 'inbox.status.handled',
  dismissed: 'inbox.status.dismissed',
  answered: 'inbox.status.answered',
  closed: 'inbox.status.closed',
};

// The presets of the list: which kinds each one shows.
export const PRESETS: { id: string; key: Key; kinds: string[] | null; snoozed?: boolean }[] = [
  { id: 'all', key: 'inbox.preset.all', kinds: null },
  { id: 'questions', key: 'inbox.preset.questions', kinds: ['question', 'approval', 'decision'] },
  { id: 'reviews', key: 'inbox.preset.reviews', kinds: ['review', 'agent_draft'] },
  { id: 'alerts', key: 'inbox.preset.alerts', kinds: ['alert', 'followup'] },
  { id: 'snoozed', key: 'inbox.preset.snoozed', kinds: null, snoozed: true },
];

export const outcomeKey: Record<string, Key> = {
  accepted: 'inbox.outcome.accepted',
  changes_requested: 'inbox.outcome.changes_requested',
  acknowledged: 'inbox.outcome.acknowledged',
  done: 'inbox.outcome.done',
  approved: 'inbox.outcome.approved',
  rejected: 'inbox.outcome.rejected',
  dismissed: 'inbox.outcome.dismissed',
  withdrawn: 'inbox.outcome.withdrawn',
  superseded: 'inbox.outcome.superseded',
};

// entriesOf: the entries a preset shows. The open entries include snoozed
// items whose time has come (they stay snoozed until the server reopens
// them); the snoozed list holds those still waiting for their time.
export function entriesOf(v: InboxView, preset: string): InboxEntry[] {
  const p = PRESETS.find((x) => x.id === preset) ?? PRESETS[0]!;
  if (p.snoozed) return v.snoozed ?? [];
  return p.kinds ? v.items.filter((e) => p.kinds!.includes(e.kind)) : v.items;
}
