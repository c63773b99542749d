import { describe, expect, it } from 'vitest';
import type { InboxEntry, InboxView } from '../../src/api/inbox';
import { entriesOf } from '../../src/views/inbox/kinds';

const entry = (key: string, kind: string, status = 'open'): InboxEntry =>
  ({ key, kind, status, title: key, actions: [] }) as unknown as InboxEntry;

// The server's listing: the open entries (a snoozed alert whose time has
// come among them) and the items still snoozed.
const view: InboxView = {
  items: [entry('item:1', 'alert', 'snoozed'), entry('question:2', 'decision'), entry('item:3', 'review'), entry('item:4', 'agent_draft')],
  snoozed: [entry('item:5', 'followup', 'snoozed')],
  counts: { open: 4, snoozed: 1 },
};

describe('the inbox presets', () => {
  const cases: [string, string[]][] = [
    ['all', ['item:1', 'question:2', 'item:3', 'item:4']],
    ['questions', ['question:2']],
    ['reviews', ['item:3', 'item:4']],
    ['alerts', ['item:1']],
    ['snoozed', ['item:5']],
    ['no such preset', ['item:1', 'question:2', 'item:3', 'item:4']],
  ];
  for (const [preset, keys] of cases) {
    it(preset, () => expect(entriesOf(view, preset).map((e) => e.key)).toEqual(keys));
  }
});
