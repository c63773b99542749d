# Orim AI: compact DOM observation and real input over the page's CDP connection.
_ORIM_DOM_LIB = r"""
const R = window.__orimDom || (window.__orimDom = {id: Math.random().toString(36).slice(2, 10), n: 0, refs: new Map(), byEl: new WeakMap()});
const SENS = /password|one-time-code|cc-|card|cvv|cvc|iban|secret|token/i;
const clean = (s, n) => String(s || "").replace(/\s+/g, " ").trim().slice(0, n);
const sensitive = el => {
  const t = (el.getAttribute("type") || "").toLowerCase();
  if (el.tagName === "INPUT" && ["password", "hidden", "file"].includes(t)) return true;
  return ["name", "id", "autocomplete"].some(a => SENS.test(el.getAttribute(a) || ""));
};
const visible = el => {
  if (el.checkVisibility && !el.checkVisibility({checkOpacity: true, checkVisibilityCSS: true})) return false;
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0;
};
const disabled = el => !!el.disabled || el.getAttribute("aria-disabled") === "true";
const lookup = ref => { const w = R.refs.get(ref); const el = w && w.deref(); return el && el.isConnected ? el : null; };
const deepHit = (doc, x, y) => { let h = doc.elementFromPoint(x, y); while (h && h.shadowRoot) { const d = h.shadowRoot.elementFromPoint(x, y); if (!d || d === h) break; h = d; } return h; };
const within = (el, n) => { for (; n; n = n.parentNode || n.host) if (n === el) return true; return false; };
const target = ref => {
  const el = lookup(ref);
  if (!el) return {error: "Stale DOM ref: take a new scoped snapshot"};
  if (!visible(el) || disabled(el) || sensitive(el)) return {error: "DOM target is hidden, disabled or sensitive"};
  return {el};
};
"""


def _orim_js(body):
    r = js("(() => {" + _ORIM_DOM_LIB + body + "})()")
    if isinstance(r, dict) and r.get("error"):
        raise RuntimeError(r["error"])
    return r


def dom_snapshot(selector="body", limit=60, text_limit=1200):
    import json as _json
    limit = max(1, min(120, int(limit)))
    text_limit = max(0, min(4000, int(text_limit)))
    return _orim_js("const A = " + _json.dumps({"sel": selector, "limit": limit, "tl": text_limit}) + r""";
for (const [ref] of R.refs) if (!lookup(ref)) R.refs.delete(ref);
const scope = document.querySelector(A.sel);
if (!scope) return {error: "DOM scope not found"};
const CTL = 'a[href],button,input,textarea,select,summary,[role=button],[role=link],[role=tab],[role=option],[role=combobox],[contenteditable=""],[contenteditable=true]';
const nodes = []; let truncated = false, foreign = 0;
const urlOf = h => { try { const u = new URL(h, location.href); return u.origin + u.pathname; } catch (e) { return ""; } };
const nameOf = el => {
  let n = el.getAttribute("aria-label");
  if (!n && el.labels && el.labels.length) n = [...el.labels].map(l => { const c = l.cloneNode(true); c.querySelectorAll("input,select,textarea").forEach(x => x.remove()); return c.textContent; }).join(" ");
  if (!n && el.tagName !== "INPUT" && el.tagName !== "TEXTAREA" && el.tagName !== "SELECT") n = el.innerText;
  return clean(n || el.getAttribute("placeholder") || el.getAttribute("title"), 120);
};
const add = el => {
  if (!visible(el) || sensitive(el)) return;
  if (nodes.length >= A.limit) { truncated = true; return; }
  let ref = R.byEl.get(el);
  if (!ref) { ref = R.id + ":" + (++R.n); R.byEl.set(el, ref); }
  R.refs.set(ref, new WeakRef(el));
  const node = {ref, role: el.getAttribute("role") || el.tagName.toLowerCase(), name: nameOf(el), disabled: disabled(el)};
  if (el.tagName === "A") node.href = urlOf(el.href);
  if (el.tagName === "SELECT") node.options = [...el.options].slice(0, 40).map(o => ({label: clean(o.label, 120), value: o.value, selected: o.selected}));
  const t = (el.getAttribute("type") || "").toLowerCase();
  if (el.tagName === "INPUT" && (t === "checkbox" || t === "radio")) node.checked = el.checked;
  nodes.push(node);
};
const walk = root => {
  for (const el of root.querySelectorAll("*")) {
    if (el.matches(CTL)) add(el);
    if (el.shadowRoot) walk(el.shadowRoot);
    if (el.tagName === "IFRAME" || el.tagName === "FRAME") {
      let d = null; try { d = el.contentDocument; } catch (e) {}
      if (d && d.documentElement) walk(d.documentElement); else foreign++;
    }
  }
};
if (scope.matches(CTL)) add(scope);
walk(scope);
return {url: urlOf(location.href), title: document.title, text: clean(scope.innerText, A.tl), nodes, truncated, foreign_frames: foreign};
""")


def dom_click(ref):
    import json as _json
    p = _orim_js("const t = target(" + _json.dumps(ref) + r"""); if (t.error) return t; const el = t.el;
el.scrollIntoView({block: "center", inline: "center"});
const r = el.getBoundingClientRect(); let x = r.left + r.width / 2, y = r.top + r.height / 2;
if (!within(el, deepHit(el.ownerDocument, x, y))) return {error: "DOM target is covered: inspect the dialog or overlay"};
for (let w = el.ownerDocument.defaultView; w !== window && w.frameElement; w = w.frameElement.ownerDocument.defaultView) {
  const fe = w.frameElement, fr = fe.getBoundingClientRect();
  x += fr.left + fe.clientLeft; y += fr.top + fe.clientTop;
  if (deepHit(fe.ownerDocument, x, y) !== fe) return {error: "DOM frame is covered"};
}
return {x, y};""")
    click_at_xy(p["x"], p["y"])
    return True


def dom_fill(ref, text):
    import json as _json
    _orim_js("const t = target(" + _json.dumps(ref) + r"""); if (t.error) return t; const el = t.el;
const ty = (el.getAttribute("type") || "").toLowerCase();
if (!(el.tagName === "TEXTAREA" || (el.tagName === "INPUT" && ["", "text", "search", "email", "url", "tel"].includes(ty)))) return {error: "Not a plain text field"};
el.focus(); el.select(); return true;""")
    cdp("Input.insertText", text=str(text))
    return True


def dom_select(ref, value):
    import json as _json
    return _orim_js("const t = target(" + _json.dumps(ref) + "); const v = " + _json.dumps(str(value)) + r""";
if (t.error) return t; const el = t.el;
if (el.tagName !== "SELECT") return {error: "Not a native select"};
if (![...el.options].some(o => o.value === v && !o.disabled)) return {error: "Option unavailable"};
el.value = v;
for (const k of ["input", "change"]) el.dispatchEvent(new Event(k, {bubbles: true}));
return true;""")


def dom_wait(selector, text=None, timeout=5):
    import json as _json
    import time as _time
    deadline = _time.monotonic() + max(0.0, min(30.0, float(timeout)))
    expr = ("(() => { const el = document.querySelector(" + _json.dumps(selector) + "); const t = " + _json.dumps(text) +
            "; return !!el && (t === null || (el.textContent || '').includes(t)); })()")
    while True:
        if js(expr):
            return True
        if _time.monotonic() >= deadline:
            return False
        _time.sleep(0.1)
