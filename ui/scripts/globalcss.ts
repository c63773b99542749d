// The classes that lead the rules of a global style sheet, and the classes
// that two sheets both lead with. Every global sheet ends up in the one CSS
// bundle, so two sheets that style the same class meet on every page.

// topClasses: the class that each selector's first compound names, when it
// names one ("ul.a li" gives a; ".a.b", a refinement of a class defined
// elsewhere, gives none), in every rule outside keyframes.
export function topClasses(css: string): Set<string> {
  const out = new Set<string>();
  const text = css.replace(/\/\*[\s\S]*?\*\//g, '').replace(/@keyframes[^{]*\{(?:[^{}]*\{[^{}]*\})*[^{}]*\}/g, '');
  for (const m of text.matchAll(/([^{};]+)\{/g)) {
    const prelude = m[1]!.trim();
    if (prelude.startsWith('@')) continue;
    for (const sel of prelude.split(',')) {
      const first = sel.trim().split(/[\s>+~]+/)[0] ?? '';
      const names = [...first.matchAll(/\.(-?[A-Za-z_][\w-]*)/g)].map((c) => c[1]!);
      if (names.length === 1) out.add(names[0]!);
    }
  }
  return out;
}

// collisions: "class: sheet, sheet" for each class that leads rules in more
// than one of the sheets (name → text), sorted.
export function collisions(sheets: Record<string, string>): string[] {
  const owners = new Map<string, string[]>();
  for (const [name, css] of Object.entries(sheets)) {
    for (const c of topClasses(css)) owners.set(c, [...(owners.get(c) ?? []), name]);
  }
  return [...owners]
    .filter(([, names]) => names.length > 1)
    .map(([c, names]) => `${c}: ${names.sort().join(', ')}`)
    .sort();
}
