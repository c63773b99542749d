// The one question asked before a step that loses something: a view awaits
// ask() and goes ahead only on true. One question at a time; a new one
// answers the one before with "no".

export interface Question {
  message: string;
  // The going-ahead button's words ("Delete", "Sign out").
  action: string;
  // A step that cannot be undone draws its button in the error colour.
  danger: boolean;
}

export const asking = $state<{ q: Question | null }>({ q: null });
let answer: ((ok: boolean) => void) | null = null;

export function ask(message: string, action: string, { danger = true } = {}): Promise<boolean> {
  answer?.(false);
  asking.q = { message, action, danger };
  return new Promise((resolve) => (answer = resolve));
}

export function reply(ok: boolean): void {
  const a = answer;
  answer = null;
  asking.q = null;
  a?.(ok);
}
