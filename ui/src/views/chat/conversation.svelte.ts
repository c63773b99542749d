// One task's conversation as the page holds it: the messages fetched so far
// (newest page first, older pages as the reader scrolls up), the steps and
// questions, kept current by the live events of that task and of no other
// (each event names its task). The main chat, a sub-agent's chat and a
// task's page use it.
import type { LiveEvent } from '../../live/events';
import { live } from '../../live';
import { LIVE_STATUSES, type Message, type Question, type Step, type TaskDetail, type TaskView } from '../../api/chat';
import { buildRows, visibleMessages, type Row } from '../../lib/steps';

export const PAGE = 100;

type Loader = (limit: number, before: number) => Promise<TaskDetail>;

function mergeById<T extends { id: number }>(into: T[], more: T[]): T[] {
  if (more.length === 0) return into;
  const byId = new Map(into.map((x) => [x.id, x]));
  for (const x of more) byId.set(x.id, x);
  return [...byId.values()].sort((a, b) => a.id - b.id);
}

export class Conversation {
  task = $state<TaskView | null>(null);
  messages = $state.raw<Message[]>([]);
  steps = $state.raw<Step[]>([]);
  questions = $state.raw<Question[]>([]);
  earlier = $state(false);
  loadingOlder = $state(false);
  error = $state<unknown>(null);
  effectiveModel = $state('');
  private readonly load: Loader;
  private readonly hidePrompt: boolean;

  // hidePrompt: the task's prompt (its first message) is not shown, as in
  // the main chat, whose prompt is the agent's standing instructions.
  constructor(load: Loader, hidePrompt = false) {
    this.load = load;
    this.hidePrompt = hidePrompt;
  }

  readonly live = $derived(this.task !== null && LIVE_STATUSES.has(this.task.status));
  readonly rows: Row[] = $derived.by(() =>
    buildRows(visibleMessages(this.messages, this.hidePrompt ? (this.task?.prompt ?? null) : null), this.steps, this.questions, this.live),
  );

  private take(d: TaskDetail, older: boolean) {
    const { messages, steps, questions, earlier, effective_model, ...task } = d;
    this.task = task;
    this.effectiveModel = effective_model;
    this.messages = mergeById(this.messages, messages);
    this.steps = mergeById(this.steps, steps);
    this.questions = mergeById(this.questions, questions);
    if (older || this.messages.length === messages.length) this.earlier = Boolean(earlier);
  }

  async refresh(): Promise<void> {
    try {
      this.take(await this.load(PAGE, 0), false);
      this.error = null;
    } catch (e) {
      this.error = e;
    }
  }

  async older(): Promise<void> {
    if (!this.earlier || this.loadingOlder || this.messages.length === 0) return;
    this.loadingOlder = true;
    try {
      this.take(await this.load(PAGE, this.messages[0]!.id), true);
    } catch (e) {
      this.error = e;
    } finally {
      this.loadingOlder = false;
    }
  }

  private onEvent(e: LiveEvent) {
    const id = this.task?.id;
    if (id === undefined) return;
    if (e.type === 'message') {
      const m = e['message'] as Message | undefined;
      if (m && m.task_id === id) this.messages = mergeById(this.messages, [m]);
    } else if (e.type === 'step') {
      const s = e['step'] as Step | undefined;
      if (s && s.task_id === id) {
        const last = this.steps[this.steps.length - 1];
        this.steps = last && last.id < s.id ? [...this.steps, s] : mergeById(this.steps, [s]);
      }
    } else if (e.type === 'question') {
      const q = e['question'] as Question | null | undefined;
      if (q && q.task_id === id) this.questions = mergeById(this.questions, [q]);
    } else if (e.type === 'task') {
      const t = e['task'] as TaskView | undefined;
      if (t && t.id === id) {
        const ended = this.live && !LIVE_STATUSES.has(t.status);
        this.task = { ...this.task!, ...t };
        // A run's end settles what no event reports (messages no longer
        // pending): the newest page is fetched again.
        if (ended) void this.refresh();
      }
    }
  }

  // Follow the live events from now on; the returned function stops that.
  follow(): () => void {
    const c = live();
    const offs = ['message', 'step', 'question', 'task'].map((type) => c.on(type, (e) => this.onEvent(e)));
    offs.push(c.onResync(() => void this.refresh()));
    return () => offs.forEach((off) => off());
  }
}
