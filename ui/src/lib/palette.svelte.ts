// Whether the palette is open: the shell opens it from the keyboard and
// the navigation's button.
export const palette = $state({ open: false });

// Ctrl+K (or ⌘K) anywhere, and "/" where it is not typed into a field.
export function opensPalette(e: KeyboardEvent): boolean {
  if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key.toLowerCase() === 'k' || e.code === 'KeyK')) return true;
  if (e.key !== '/' || e.ctrlKey || e.metaKey || e.altKey) return false;
  const el = e.target instanceof HTMLElement ? e.target : null;
  return !(el && (el.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName)));
}
