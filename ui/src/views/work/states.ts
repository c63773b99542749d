import type { Key } from '../../i18n/translate';

export const stateKey: Record<string, Key> = {
  in_progress: 'work.state.in_progress',
  waiting: 'work.state.waiting',
  planned: 'work.state.planned',
  done: 'work.state.done',
};
