// Where things stand in a JSON text: the line of every element of the rule
// list and of every member of each rule, so that a rule's problem is shown
// at its line, and the line of a syntax error. The list is the text itself
// when it is an array, or its top-level "rules" member.

export interface Located {
  // The parsed value, when the text is JSON.
  value?: unknown;
  // A syntax error: its 1-based line and message.
  syntax?: { line: number; message: string };
  // rule index → its first line, and rule index → member name → line.
  rules: number[];
  keys: Map<number, Map<string, number>>;
}

class Scanner {
  pos = 0;
  line = 1;
  constructor(readonly s: string) {}
  fail(msg: string): never {
    throw new SyntaxAt(this.line, msg);
  }
  ws(): void {
    for (;;) {
      const c = this.s[this.pos];
      if (c === '\n') this.line++;
      else if (c !== ' ' && c !== '\t' && c !== '\r') return;
      this.pos++;
    }
  }
  peek(): string | undefined {
    this.ws();
    return this.s[this.pos];
  }
  eat(c: string): void {
    if (this.peek() !== c) this.fail(this.pos >= this.s.length ? `expected "${c}" before the end` : `expected "${c}"`);
    this.pos++;
  }
  string(): string {
    this.eat('"');
    let out = '';
    for (;;) {
      const c = this.s[this.pos++];
      if (c === undefined || c === '\n') this.fail('a text is not closed');
      if (c === '"') return out;
      if (c === '\\') {
        const e = this.s[this.pos++];
        if (e === 'u') {
          const hex = this.s.slice(this.pos, this.pos + 4);
          if (!/^[0-9a-fA-F]{4}$/.test(hex)) this.fail('a bad \\u escape');
          out += String.fromCharCode(parseInt(hex, 16));
          this.pos += 4;
        } else {
          const map: Record<string, string> = { '"': '"', '\\': '\\', '/': '/', b: '\b', f: '\f', n: '\n', r: '\r', t: '\t' };
          if (e === undefined || !(e in map)) this.fail('a bad escape');
          out += map[e];
        }
      } else {
        out += c;
      }
    }
  }
  // value: onRule is called with the line of each element when `list` is
  // set; members of objects report their lines to onKey.
  value(onKey?: (key: string, line: number) => void, onElement?: (i: number, line: number) => void): void {
    const c = this.peek();
    if (c === '{') {
      this.pos++;
      if (this.peek() === '}') {
        this.pos++;
        return;
      }
      for (;;) {
        this.ws();
        const line = this.line;
        const key = this.string();
        onKey?.(key, line);
        this.eat(':');
        this.value();
        if (this.peek() === ',') {
          this.pos++;
          continue;
        }
        this.eat('}');
        return;
      }
    }
    if (c === '[') {
      this.pos++;
      if (this.peek() === ']') {
        this.pos++;
        return;
      }
      for (let i = 0; ; i++) {
        this.ws();
        onElement?.(i, this.line);
        this.value(onElement ? (k, l) => this.onMember?.(i, k, l) : undefined);
        if (this.peek() === ',') {
          this.pos++;
          continue;
        }
        this.eat(']');
        return;
      }
    }
    if (c === '"') {
      this.string();
      return;
    }
    const m = /^(-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?|true|false|null)/.exec(this.s.slice(this.pos, this.pos + 64));
    if (!m) this.fail(c === undefined ? 'the text ends too early' : `unexpected "${c}"`);
    this.pos += m[0].length;
  }
  onMember?: (i: number, key: string, line: number) => void;
}

class SyntaxAt extends Error {
  constructor(
    readonly line: number,
    message: string,
  ) {
    super(message);
  }
}

export function locate(text: string): Located {
  const out: Located = { rules: [], keys: new Map() };
  const s = new Scanner(text);
  s.onMember = (i, key, line) => {
    let m = out.keys.get(i);
    if (!m) out.keys.set(i, (m = new Map()));
    if (!m.has(key)) m.set(key, line);
  };
  const element = (i: number, line: number) => (out.rules[i] = line);
  try {
    if (s.peek() === '[') {
      s.value(undefined, element);
    } else if (s.peek() === '{') {
      // {"rules": [...]}: only the top-level rules member is followed.
      s.pos++;
      if (s.peek() !== '}') {
        for (;;) {
          s.ws();
          const key = s.string();
          s.eat(':');
          if (key === 'rules' && s.peek() === '[') s.value(undefined, element);
          else s.value();
          if (s.peek() === ',') {
            s.pos++;
            continue;
          }
          break;
        }
      }
      s.eat('}');
    } else {
      s.value();
    }
    if (s.peek() !== undefined) s.fail('more text after the end');
    out.value = JSON.parse(text);
  } catch (e) {
    if (e instanceof SyntaxAt) out.syntax = { line: e.line, message: e.message };
    else out.syntax = { line: 1, message: e instanceof Error ? e.message : String(e) };
  }
  return out;
}

// The line of a rule's problem: the member's line, else the rule's, else
// the first line.
export function lineOf(loc: Located, index: number | null, field: string): number {
  if (index === null || index < 0) return 1;
  const key = field.split('.')[0] ?? field;
  return loc.keys.get(index)?.get(key) ?? loc.rules[index] ?? 1;
}
