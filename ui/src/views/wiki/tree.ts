// The wiki's flat list of page paths as a tree of folders, folders before
// pages, each level in alphabetical order.
export interface Node {
  name: string;
  path: string;
  children: Node[];
  page: boolean;
}

export function buildTree(paths: string[]): Node {
  const top: Node = { name: '', path: '', children: [], page: false };
  for (const p of paths) {
    let at = top;
    const parts = p.split('/');
    parts.forEach((part, i) => {
      const page = i === parts.length - 1;
      let next = at.children.find((c) => c.name === part && c.page === page);
      if (!next) {
        next = { name: part, path: parts.slice(0, i + 1).join('/'), children: [], page };
        at.children.push(next);
      }
      at = next;
    });
  }
  const order = (n: Node) => {
    n.children.sort((a, b) => Number(a.page) - Number(b.page) || a.name.localeCompare(b.name));
    n.children.forEach(order);
  };
  order(top);
  return top;
}
