// A force layout of the wiki's link graph, by hand: pages repel their
// neighbours (only those within a few spring lengths, found through a grid,
// so a few hundred pages lay out in a blink), links pull their ends
// together, and a weak pull to the middle keeps islands in view. Pages of
// one group start side by side, so groups stay together. The same graph
// always gets the same picture.

export interface LayoutNode {
  id: string;
  group: string;
}

export interface Point {
  x: number;
  y: number;
}

export interface LayoutOptions {
  iterations?: number;
  spring?: number; // the ideal link length
}

export function layout(nodes: LayoutNode[], edges: { from: string; to: string }[], opts: LayoutOptions = {}): Map<string, Point> {
  const n = nodes.length;
  const out = new Map<string, Point>();
  if (n === 0) return out;
  const k = opts.spring ?? 60;
  const iterations = opts.iterations ?? (n > 400 ? 150 : 250);
  const index = new Map<string, number>();
  nodes.forEach((v, i) => index.set(v.id, i));
  const x = new Float64Array(n);
  const y = new Float64Array(n);
  const dx = new Float64Array(n);
  const dy = new Float64Array(n);

  // Start: each group on its own spot of a large circle, its pages on a
  // small spiral around it.
  const groups = [...new Set(nodes.map((v) => v.group))].sort();
  const members = new Map<string, number>();
  const radius = k * Math.sqrt(n) * 0.8;
  nodes.forEach((v, i) => {
    const g = groups.indexOf(v.group);
    const a = groups.length > 1 ? (2 * Math.PI * g) / groups.length : 0;
    const m = members.get(v.group) ?? 0;
    members.set(v.group, m + 1);
    const r = k * 0.6 * Math.sqrt(m + 1);
    const b = m * 2.39996; // the golden angle
    x[i] = (groups.length > 1 ? radius * Math.cos(a) : 0) + r * Math.cos(b);
    y[i] = (groups.length > 1 ? radius * Math.sin(a) : 0) + r * Math.sin(b);
  });

  const links: [number, number][] = [];
  for (const e of edges) {
    const a = index.get(e.from);
    const b = index.get(e.to);
    if (a !== undefined && b !== undefined && a !== b) links.push([a, b]);
  }

  const cell = 3 * k;
  let temp = k * Math.sqrt(n) * 0.3;
  const cool = temp / (iterations + 1);
  for (let it = 0; it < iterations; it++) {
    dx.fill(0);
    dy.fill(0);
    // Repulsion between pages of the same or neighbouring cells.
    const grid = new Map<string, number[]>();
    for (let i = 0; i < n; i++) {
      const key = `${Math.floor(x[i]! / cell)},${Math.floor(y[i]! / cell)}`;
      let list = grid.get(key);
      if (!list) grid.set(key, (list = []));
      list.push(i);
    }
    for (let i = 0; i < n; i++) {
      const cx = Math.floor(x[i]! / cell);
      const cy = Math.floor(y[i]! / cell);
      for (let gx = cx - 1; gx <= cx + 1; gx++) {
        for (let gy = cy - 1; gy <= cy + 1; gy++) {
          const list = grid.get(`${gx},${gy}`);
          if (!list) continue;
          for (const j of list) {
            if (j <= i) continue;
            let ddx = x[i]! - x[j]!;
            let ddy = y[i]! - y[j]!;
            let d2 = ddx * ddx + ddy * ddy;
            if (d2 < 0.01) {
              // Two pages on one spot: part them along a fixed direction.
              ddx = 0.1 * ((i % 7) - 3 || 1);
              ddy = 0.1 * ((j % 5) - 2 || 1);
              d2 = ddx * ddx + ddy * ddy;
            }
            if (d2 > cell * cell) continue;
            const f = (k * k) / d2;
            dx[i]! += ddx * f;
            dy[i]! += ddy * f;
            dx[j]! -= ddx * f;
            dy[j]! -= ddy * f;
          }
        }
      }
    }
    // Attraction along the links.
    for (const [a, b] of links) {
      const ddx = x[a]! - x[b]!;
      const ddy = y[a]! - y[b]!;
      const d = Math.sqrt(ddx * ddx + ddy * ddy) || 0.01;
      const f = d / k;
      dx[a]! -= ddx * f;
      dy[a]! -= ddy * f;
      dx[b]! += ddx * f;
      dy[b]! += ddy * f;
    }
    // A weak pull to the middle, and the move limited by the temperature.
    for (let i = 0; i < n; i++) {
      dx[i]! -= x[i]! * 0.02;
      dy[i]! -= y[i]! * 0.02;
      const d = Math.sqrt(dx[i]! * dx[i]! + dy[i]! * dy[i]!);
      if (d > 0) {
        const step = Math.min(d, temp);
        x[i]! += (dx[i]! / d) * step;
        y[i]! += (dy[i]! / d) * step;
      }
    }
    temp = Math.max(k * 0.05, temp - cool);
  }
  nodes.forEach((v, i) => out.set(v.id, { x: x[i]!, y: y[i]! }));
  return out;
}

// The box around the points, with a margin.
export function bounds(points: Iterable<Point>, margin: number): { x: number; y: number; w: number; h: number } {
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const p of points) {
    minX = Math.min(minX, p.x);
    minY = Math.min(minY, p.y);
    maxX = Math.max(maxX, p.x);
    maxY = Math.max(maxY, p.y);
  }
  if (!Number.isFinite(minX)) return { x: -100, y: -100, w: 200, h: 200 };
  return { x: minX - margin, y: minY - margin, w: maxX - minX + 2 * margin, h: maxY - minY + 2 * margin };
}
