// The folding the server applies to what it indexes and to a query, for the
// names the palette matches on this side (views and actions): Arabic yeh,
// alef maksura and kaf as the Persian letters, heh with yeh above and teh
// marbuta as heh, no diacritics, tatweel, joiners or direction marks,
// Persian and Arabic-Indic digits as ASCII, accents off and case folded.
const LETTERS: Record<string, string> = { 'ي': 'ی', 'ى': 'ی', 'ك': 'ک', 'ۀ': 'ه', 'ة': 'ه' };
const DROPPED = /[\p{Mn}\u0640\u200c\u200d\u200e\u200f\u061c]/gu;

export function fold(s: string): string {
  let out = '';
  for (const ch of s.replace(/[يىكۀة]/g, (c) => LETTERS[c]!).normalize('NFD').replace(DROPPED, '')) {
    const c = ch.codePointAt(0)!;
    if (c >= 0x06f0 && c <= 0x06f9) out += String(c - 0x06f0);
    else if (c >= 0x0660 && c <= 0x0669) out += String(c - 0x0660);
    else out += ch;
  }
  return out.normalize('NFC').toLowerCase();
}

// Whether every word of the query starts a word of the name.
export function nameMatches(query: string, name: string): boolean {
  const words = fold(query).split(/\s+/).filter(Boolean);
  if (words.length === 0) return false;
  const have = fold(name).split(/[\s\-_/·:،,]+/).filter(Boolean);
  return words.every((w) => have.some((h) => h.startsWith(w)));
}

export interface Piece {
  text: string;
  mark: boolean;
}

// A snippet cut into plain and marked pieces by its [start, end) ranges (in
// UTF-16 units, as the server counts them). Ranges out of order, overlapping
// or past the end are trimmed to the text; the pieces are drawn as text.
export function pieces(text: string, marks: readonly (readonly [number, number])[]): Piece[] {
  const out: Piece[] = [];
  let at = 0;
  const add = (a: number, b: number, mark: boolean) => {
    if (b > a) out.push({ text: text.slice(a, b), mark });
  };
  for (const [s, e] of [...marks].sort((x, y) => x[0] - y[0])) {
    const a = Math.max(at, Math.min(s, text.length));
    const b = Math.min(Math.max(e, a), text.length);
    if (b <= a) continue;
    add(at, a, false);
    add(a, b, true);
    at = b;
  }
  add(at, text.length, false);
  return out;
}
