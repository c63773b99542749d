"""Helpers that let a browser script ask the decision layer about a page.

Load them into a browser-harness script with

    exec(open("Agent/Skills/browser-harness/decide_helpers.py").read())

They use the page helpers of the harness (`js`) when those are present, and
send one request per question through `orim-agent decide`, which posts it
to the local agent and from there to the decision layer. Only the facts
that a helper names are sent: short texts of the selected elements, the
page title and the address without its query. Nothing is clicked or typed
here; acting on an answer is the calling script's business.

Every helper returns a Decision. `ok` is true only when the layer answered
with one of the allowed options at or above the threshold; a failed or
uncertain request is never taken as a yes.
"""
import json
import os
import re
import shutil
import subprocess
import urllib.parse

MAX_FACT = 300
MAX_FACTS = 12
MAX_OPTIONS = 8
DEFAULT_TIMEOUT = 30
SECRET_WORDS = re.compile(r"(?i)(password|passwd|secret|token|api[_-]?key|otp|cvv|pin)\b")


class Decision:
    """The outcome of one request to the decision layer."""

    def __init__(self, chosen=None, confidence=0.0, reason="", ok=False, error=None, raw=None):
        self.chosen = chosen
        self.confidence = confidence
        self.reason = reason
        self.ok = ok
        self.error = error
        self.raw = raw

    def __bool__(self):
        return self.ok

    def __repr__(self):
        if self.error:
            return f"Decision(error={self.error!r})"
        return (f"Decision(chosen={self.chosen!r}, confidence={self.confidence:.2f}, "
                f"ok={self.ok}, reason={self.reason!r})")

    def as_dict(self):
        return {"chosen": self.chosen, "confidence": self.confidence, "reason": self.reason,
                "ok": self.ok, "error": self.error}


# ---- facts


def _clean(text):
    """One line of at most MAX_FACT characters, white space squashed."""
    if text is None:
        return ""
    text = " ".join(str(text).split())
    if len(text) > MAX_FACT:
        text = text[: MAX_FACT - 1] + "…"
    return text


def _safe(text):
    """Drops a fact that looks like it carries a secret."""
    return "" if SECRET_WORDS.search(text or "") else text


def _page_js(code, default=None):
    """Runs JavaScript in the page when the harness is loaded."""
    fn = globals().get("js")
    if fn is None:
        return default
    try:
        return fn(code)
    except Exception:  # the page may be navigating; a missing fact is fine
        return default


def page_address():
    """The page's address without query and fragment (they may hold tokens)."""
    href = _page_js("return location.href", "") or ""
    try:
        parts = urllib.parse.urlsplit(href)
    except ValueError:
        return ""
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path, "", ""))


def page_title():
    return _clean(_page_js("return document.title", ""))


def element_text(selector, limit=MAX_FACT):
    """The visible text of the first element matching the selector, or ""."""
    code = ("const e = document.querySelector(%s); "
            "return e ? (e.innerText || e.value || e.textContent || '') : '';") % json.dumps(selector)
    text = _page_js(code, "")
    text = _clean(text)
    return text[:limit]


def element_texts(selector, limit=20):
    """The texts of up to `limit` elements matching the selector."""
    code = ("return [...document.querySelectorAll(%s)].slice(0, %d)"
            ".map(e => (e.innerText || e.textContent || '').trim());") % (json.dumps(selector), int(limit))
    items = _page_js(code, []) or []
    return [_clean(t) for t in items if _clean(t)]


def visible_links(limit=30):
    """(text, address) of the visible links of the page, at most `limit`."""
    code = """
      const out = [];
      for (const a of document.querySelectorAll('a[href]')) {
        const r = a.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) continue;
        const t = (a.innerText || a.getAttribute('aria-label') || '').trim();
        if (!t) continue;
        out.push([t, a.href]);
        if (out.length >= %d) break;
      }
      return out;
    """ % int(limit)
    links = _page_js(code, []) or []
    result = []
    for pair in links:
        if isinstance(pair, list) and len(pair) == 2:
            text, href = _clean(pair[0]), str(pair[1])
            try:
                parts = urllib.parse.urlsplit(href)
                href = urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path, "", ""))
            except ValueError:
                continue
            result.append((text, href))
    return result


def collect_facts(selectors=None, extra=None, with_title=True, with_address=True):
    """Facts for a request: the given ones, the title, the address and the
    text of each named selector, each one short line, secrets dropped."""
    facts = []
    for f in extra or []:
        f = _safe(_clean(f))
        if f:
            facts.append(f)
    if with_title:
        t = page_title()
        if t:
            facts.append("page title: " + t)
    if with_address:
        a = page_address()
        if a:
            facts.append("page address: " + a)
    for name, selector in (selectors or {}).items():
        text = _safe(element_text(selector))
        if text:
            facts.append(f"{name}: {text}")
    return facts[:MAX_FACTS]


# ---- the request


def _decide_command():
    """The decide command: orim-agent on PATH, or ORIM_AGENT_BIN when set."""
    explicit = os.environ.get("ORIM_AGENT_BIN")
    if explicit:
        return explicit
    return shutil.which("orim-agent") or "orim-agent"


def _check_options(options):
    if not isinstance(options, (list, tuple)) or not 2 <= len(options) <= MAX_OPTIONS:
        raise ValueError(f"give 2-{MAX_OPTIONS} options")
    clean = []
    for o in options:
        o = _clean(o)
        if not o or o in clean:
            raise ValueError("options must be distinct, non-empty texts")
        clean.append(o)
    return clean


def decide(kind, question, options, facts=(), threshold=0.7, timeout=DEFAULT_TIMEOUT):
    """Asks the decision layer one question. Never raises for a failed
    request: the Decision carries the error and `ok` is false."""
    try:
        options = _check_options(options)
    except ValueError as e:
        return Decision(error=str(e))
    if not 0.0 <= float(threshold) <= 1.0:
        return Decision(error="threshold must lie between 0 and 1")
    kind = _clean(kind) or "routine"
    question = _clean(question)
    if not question:
        return Decision(error="a question is needed")
    argv = [_decide_command(), "decide", "-json", "-kind", kind, "-question", question,
            "-threshold", str(threshold)]
    for o in options:
        argv += ["-option", o]
    for f in list(facts)[:MAX_FACTS]:
        f = _safe(_clean(f))
        if f:
            argv += ["-fact", f]
    try:
        proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout, check=False)
    except FileNotFoundError:
        return Decision(error="orim-agent was not found")
    except subprocess.TimeoutExpired:
        return Decision(error=f"no answer within {timeout} s")
    out = proc.stdout.decode("utf-8", "replace").strip()
    if proc.returncode != 0:
        err = proc.stderr.decode("utf-8", "replace").strip() or out or f"exit code {proc.returncode}"
        return Decision(error=_clean(err))
    return parse_answer(out, options, threshold)


def parse_answer(text, options, threshold):
    """Reads the decide command's JSON answer into a Decision."""
    try:
        data = json.loads(text)
    except ValueError:
        return Decision(error="the answer is not JSON", raw=text[:MAX_FACT])
    if not isinstance(data, dict):
        return Decision(error="the answer is not an object", raw=data)
    if data.get("error"):
        return Decision(error=_clean(data.get("error")), raw=data)
    chosen = data.get("choice", data.get("chosen"))
    try:
        confidence = float(data.get("confidence", 0.0))
    except (TypeError, ValueError):
        confidence = 0.0
    reason = _clean(data.get("reason", ""))
    if chosen not in options:
        return Decision(chosen=None, confidence=confidence, reason=reason,
                        error=f"the answer {chosen!r} is not one of the options", raw=data)
    ok = confidence >= float(threshold)
    return Decision(chosen=chosen, confidence=confidence, reason=reason, ok=ok, raw=data)


# ---- page questions


def decide_page(kind, question, options, facts=(), selectors=None, threshold=0.7,
                timeout=DEFAULT_TIMEOUT):
    """Asks a question about the current page, with its title, address and
    the text of the named selectors as facts."""
    all_facts = collect_facts(selectors=selectors, extra=facts)
    return decide(kind, question, options, all_facts, threshold, timeout)


def pick_link(description, limit=20, threshold=0.7, timeout=DEFAULT_TIMEOUT):
    """Which visible link matches the description? Returns (Decision, href);
    the address is None unless the decision is ok."""
    links = visible_links(limit=max(2, min(limit, MAX_OPTIONS)))
    if len(links) < 2:
        if len(links) == 1:
            d = Decision(chosen=links[0][0], confidence=1.0, reason="the only link", ok=True)
            return d, links[0][1]
        return Decision(error="no visible links"), None
    labels = []
    by_label = {}
    for text, href in links:
        label = text
        n = 2
        while label in by_label:
            label = f"{text} ({n})"
            n += 1
        by_label[label] = href
        labels.append(label)
    d = decide("pick-link", f"Which link leads to: {description}?", labels,
               collect_facts(extra=[f"wanted: {description}"]), threshold, timeout)
    return d, (by_label.get(d.chosen) if d.ok else None)


def classify_text(selector, labels, question=None, threshold=0.7, timeout=DEFAULT_TIMEOUT):
    """Which label fits the text of the selected element?"""
    text = element_text(selector)
    if not text:
        return Decision(error=f"nothing found at {selector}")
    q = question or "Which label fits this text?"
    return decide("classify", q, labels, [f"text: {_safe(text)}"], threshold, timeout)


def looks_normal(name, value, history, threshold=0.7, timeout=DEFAULT_TIMEOUT):
    """Is a value read from the page normal against earlier values?"""
    hist = ", ".join(_clean(h) for h in list(history)[-6:])
    return decide("price-check", f"Is this {name} normal?", ["normal", "high", "low"],
                  [f"{name} now: {_clean(value)}", f"earlier: {hist or 'none'}"], threshold, timeout)


def confirm_page(wanted, selectors=None, threshold=0.8, timeout=DEFAULT_TIMEOUT):
    """Is the current page the one that is wanted? True only when the layer
    says yes with enough confidence."""
    d = decide_page("page-match", "Is this the page we want?", ["yes", "no"],
                    [f"wanted: {wanted}"], selectors, threshold, timeout)
    return d.ok and d.chosen == "yes"


# ---- caching repeated questions


_cache = {}


def cached_decide(kind, question, options, facts=(), threshold=0.7, timeout=DEFAULT_TIMEOUT):
    """decide() with answers kept for the life of the script, for questions
    that repeat exactly (the same kind, question, options and facts)."""
    key = json.dumps([kind, question, list(options), list(facts), threshold], ensure_ascii=False)
    hit = _cache.get(key)
    if hit is not None:
        return hit
    d = decide(kind, question, options, facts, threshold, timeout)
    if d.error is None:
        _cache[key] = d
    return d


def report(decision, label="decision"):
    """One line for the script's output."""
    if decision.error:
        return f"{label}: failed ({decision.error})"
    state = "ok" if decision.ok else "below threshold"
    return f"{label}: {decision.chosen} ({decision.confidence:.2f}, {state}) {decision.reason}".rstrip()
