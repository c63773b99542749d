// The one line that tells the owner what became of a save's git steps, in
// the owner's words; git's own text goes beneath it, folded.
import type { Key } from '../../i18n/translate';
import type { SaveResult } from '../../api/wiki';

export function saveNote(r: SaveResult): Key | null {
  if (!r.error) return null;
  const steps = new Set((r.problems ?? []).map((p) => p.step));
  // The worst first: a page not in the history, then one not sent.
  if (steps.has('commit')) return 'wiki.syncCommit';
  if (steps.has('push')) return 'wiki.syncPush';
  if (steps.has('pull')) return 'wiki.syncPull';
  return 'wiki.syncOther';
}
