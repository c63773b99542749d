// The colour theme: the system's light or dark preference unless the owner
// picked one, remembered in localStorage. The document carries the theme in
// force as data-theme, which the design tokens follow.
import { recall, remember } from './remember';

export type ThemeChoice = 'system' | 'light' | 'dark';
export const THEMES: readonly ThemeChoice[] = ['system', 'light', 'dark'];

const STORAGE_KEY = 'orim.theme';

export function isThemeChoice(v: unknown): v is ThemeChoice {
  return v === 'system' || v === 'light' || v === 'dark';
}

function stored(): ThemeChoice {
  const v = recall(STORAGE_KEY);
  return isThemeChoice(v) ? v : 'system';
}

// resolveTheme: the theme in force for a choice and the system's preference.
export function resolveTheme(choice: ThemeChoice, systemDark: boolean): 'light' | 'dark' {
  return choice === 'system' ? (systemDark ? 'dark' : 'light') : choice;
}

const state = $state<{ choice: ThemeChoice }>({ choice: stored() });
const query = typeof matchMedia === 'undefined' ? null : matchMedia('(prefers-color-scheme: dark)');

function apply(): void {
  if (typeof document === 'undefined') return;
  document.documentElement.dataset['theme'] = resolveTheme(state.choice, query?.matches ?? false);
}

query?.addEventListener('change', apply);
apply();

export function theme(): ThemeChoice {
  return state.choice;
}

export function setTheme(choice: ThemeChoice): void {
  state.choice = choice;
  remember(STORAGE_KEY, choice);
  apply();
}
