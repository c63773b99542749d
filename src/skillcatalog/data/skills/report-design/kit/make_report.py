#!/usr/bin/env python3
"""Render a small Markdown report as a self-contained, printable HTML page.

Understands what reports need: one "#" title, "##"/"###" headings (numbered),
paragraphs, "-" bullet lists and pipe tables. Everything else is kept as a
plain paragraph. All text is HTML-escaped.
"""
import argparse
import html
import sys

STYLE = """
body { font-family: system-ui, sans-serif; max-width: 46rem; margin: 2rem auto;
       line-height: 1.5; color: #222; padding: 0 1rem; }
h1 { border-bottom: 2px solid #333; padding-bottom: .3rem; }
table { border-collapse: collapse; margin: 1rem 0; }
th, td { border: 1px solid #999; padding: .25rem .6rem; text-align: start; }
@media print { body { margin: 0; max-width: none; } }
"""


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def render(lines, title):
    out, numbers, para, items, table = [], [0, 0], [], [], []

    def flush():
        if para:
            out.append('<p dir="auto">%s</p>' % html.escape(" ".join(para)))
            para.clear()
        if items:
            out.append("<ul>%s</ul>" % "".join('<li dir="auto">%s</li>' % html.escape(i) for i in items))
            items.clear()
        if table:
            rows = [r for r in table if not set("".join(r)) <= set("-: ")]
            head, body = rows[0], rows[1:]
            out.append("<table><tr>%s</tr>%s</table>" % (
                "".join("<th>%s</th>" % html.escape(c) for c in head),
                "".join("<tr>%s</tr>" % "".join("<td>%s</td>" % html.escape(c) for c in r) for r in body)))
            table.clear()

    for raw in lines:
        line = raw.rstrip("\n")
        if line.startswith("# "):
            flush()
            title = title or line[2:].strip()
        elif line.startswith("## "):
            flush()
            numbers[0], numbers[1] = numbers[0] + 1, 0
            out.append("<h2>%d. %s</h2>" % (numbers[0], html.escape(line[3:].strip())))
        elif line.startswith("### "):
            flush()
            numbers[1] += 1
            out.append("<h3>%d.%d %s</h3>" % (numbers[0], numbers[1], html.escape(line[4:].strip())))
        elif line.lstrip().startswith("- "):
            items.append(line.lstrip()[2:].strip())
        elif line.strip().startswith("|"):
            table.append(cells(line))
        elif not line.strip():
            flush()
        else:
            para.append(line.strip())
    flush()
    title = title or "Report"
    return ("<!doctype html><html><head><meta charset=\"utf-8\"><title>%s</title><style>%s</style>"
            "</head><body><h1 dir=\"auto\">%s</h1>%s</body></html>\n") % (
        html.escape(title), STYLE, html.escape(title), "\n".join(out))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("source")
    ap.add_argument("output")
    ap.add_argument("--title", default="")
    args = ap.parse_args()
    with open(args.source, encoding="utf-8") as f:
        page = render(f.readlines(), args.title)
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(page)
    return 0


if __name__ == "__main__":
    sys.exit(main())
