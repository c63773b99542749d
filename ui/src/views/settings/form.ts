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

export const fieldId = (key: string) => 'set-' + key.replace(/[^A-Za-z0-9_-]/g, '-');
