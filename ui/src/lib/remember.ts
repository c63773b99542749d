// The owner's choices that outlive the page (language, theme, the side
// bar's width), in localStorage. Without storage (a private window) a
// choice lasts for the page only.
export function recall(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function remember(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // no storage: the choice lasts for this page only
  }
}
