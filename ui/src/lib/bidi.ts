// Direction controls in text that others wrote (the agent, a peer on a
// bridge, a file's name): a right-to-left override in a name can make
// "invoice\u202Efdp.exe" read as "invoiceexe.pdf". Where such a text is
// shown as a name, each control is shown as a visible mark instead of
// acting on the text.

// The embedding, override and isolate controls, with their short names.
export const BIDI_CONTROLS: ReadonlyMap<number, string> = new Map([
  [0x202a, 'LRE'],
  [0x202b, 'RLE'],
  [0x202c, 'PDF'],
  [0x202d, 'LRO'],
  [0x202e, 'RLO'],
  [0x2066, 'LRI'],
  [0x2067, 'RLI'],
  [0x2068, 'FSI'],
  [0x2069, 'PDI'],
]);

const CONTROL = /[\u202A-\u202E\u2066-\u2069]/g;

// A control as it is shown: its short name and its code point.
export interface BidiMark {
  mark: string;
  code: string;
}

export type NamePart = string | BidiMark;

const markOf = (c: string): BidiMark => {
  const n = c.codePointAt(0)!;
  return { mark: BIDI_CONTROLS.get(n)!, code: 'U+' + n.toString(16).toUpperCase().padStart(4, '0') };
};

// The text as runs of plain text and marks, in order; empty runs are left
// out, so a text without controls is one run (or none when empty).
export function splitBidi(text: string): NamePart[] {
  const out: NamePart[] = [];
  let at = 0;
  for (const m of text.matchAll(CONTROL)) {
    if (m.index > at) out.push(text.slice(at, m.index));
    out.push(markOf(m[0]));
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}

// The same as one plain text, for places that hold no markup (a choice in
// a list, a question box, a tooltip): each control becomes "⟨RLO⟩".
export function plainName(text: string): string {
  return text.replace(CONTROL, (c) => `⟨${markOf(c).mark}⟩`);
}
