// How a setting's value becomes the text of its form control and back,
// per the setting's type; kept apart from the components so that it can be
// tested on its own.
import type { SchemaField } from '../../api/settings';

export type Draft = string | boolean;

export function isLong(f: SchemaField): boolean {
  const d = f.default;
  return typeof d === 'string' && (d.length > 80 || d.includes('\n'));
}

// The form text of a value.
export function toDraft(f: SchemaField, v: unknown): Draft {
  switch (f.type) {
    case 'bool':
      return v === true;
    case 'int':
    case 'int?':
      return v === null || v === undefined ? '' : String(v);
    case 'list':
      return Array.isArray(v) ? v.map((x) => (typeof x === 'string' ? x : JSON.stringify(x))).join('\n') : '';
    case 'dict':
    case 'dict?':
      return v === null || v === undefined ? '' : JSON.stringify(v, null, 2);
    default:
      return typeof v === 'string' ? v : v === null || v === undefined ? '' : JSON.stringify(v);
  }
}

export type Parsed = { ok: true; value: unknown } | { ok: false; error: 'json' };

// The value a form text stands for. A number that does not read as one is
// sent as it was typed: the server's check names the fault beside the field.
export function fromDraft(f: SchemaField, d: Draft): Parsed {
  if (typeof d === 'boolean') return { ok: true, value: d };
  const t = d.trim();
  switch (f.type) {
    case 'int':
    case 'int?':
      if (t === '') return { ok: true, value: null };
      return { ok: true, value: /^-?\d+$/.test(t) ? Number(t) : t };
    case 'list':
      return { ok: true, value: d.split('\n').map((s) => s.trim()).filter(Boolean) };
    case 'dict':
    case 'dict?':
      if (t === '') return { ok: true, value: f.type === 'dict?' ? null : {} };
      try {
        return { ok: true, value: JSON.parse(t) };
      } catch {
        return { ok: false, error: 'json' };
      }
    default:
      return { ok: true, value: d };
  }
}

// The form's texts after the values were read (again): a field takes the
// text of what was read unless the owner edited it, that is, unless its text
// differs from the text last read. A text that is there before anything was
// read (a form control writes its own state back into an empty binding) is
// no edit. `shown` becomes the texts of what was read.
export function follow(fields: SchemaField[], read: Record<string, unknown>, drafts: Record<string, Draft>, shown: Record<string, Draft>): void {
  for (const f of fields) {
    const d = toDraft(f, read[f.key]);
    if (!(f.key in shown) || drafts[f.key] === shown[f.key]) drafts[f.key] = d;
    shown[f.key] = d;
  }
}

// The keys of the fields the owner edited.
export const edited = (fields: SchemaField[], drafts: Record<string, Draft>, shown: Record<string, Draft>): string[] =>
  fields.filter((f) => f.key in drafts && f.key in shown && drafts[f.key] !== shown[f.key]).map((f) => f.key);

export const fieldId = (key: string) => 'set-' + key.replace(/[^A-Za-z0-9_-]/g, '-');
