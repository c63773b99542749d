"""Helpers that let a browser script ask the decision layer about a page.

Load them into a browser-harness script with

    exec(open("Agent/Skills/browser-harness/decide_helpers.py").read())

They use the page helpers of the harness (`js`) when those are present, and
send one request per batch of questions through `orim-agent decide`, which
reads the request as JSON on its standard input, posts it to the local agent
and from there to the decision layer, and prints one JSON answer line.

A request is a small `state` (what the questions are about) and 1 to 16
typed questions keyed by ids of a-z, 0-9 and _:

    yes_no   "ask", optional "true_when" and "false_when"
    choice   "ask", "options": 2 to 32 names, each with a description or None
    score    "ask", "levels": 2 to 10 names from low to high

The answer is {"status": "ok", "answers": {id: {"type": ..., "act": ...}}}.
Follow `act`: "confident_yes", "confident_no", an option or level name, or
"unsure" (then judge it yourself). Any other status ("unavailable",
"rate_limited", "invalid", "too_large") comes with a `hint`; the script then
takes its fallback path. A failed or uncertain request is never a yes, and
an answer is never permission to pay, send, post, submit or delete.

Only what a helper names is sent: short texts of the selected elements, the
page title and the address without its query. Nothing is clicked or typed
here; acting on an answer is the calling script's business.

Run the file itself to check a request without sending it:

    python3 decide_helpers.py --check request.json
"""
import json
import os
import re
import shutil
import subprocess
import sys
import urllib.parse

MAX_STATE_BYTES = 49152      # the state as compact JSON
MAX_QUESTIONS = 16
MAX_OPTIONS = 32
MAX_LEVELS = 10
MAX_ASK = 1000               # characters of an ask, true_when or false_when
MAX_NAME_TEXT = 300          # characters of an option description or a level
MAX_INSTRUCTIONS = 4000
MAX_TEXT = 300               # characters of one text taken from the page
MAX_ITEMS = 16               # search results ranked in one request
DEFAULT_TIMEOUT = 15         # the command itself gives up after 10 s

QUESTION_ID = re.compile(r"^[a-z0-9_]{1,40}$")
OPTION_NAME = re.compile(r"^[A-Za-z0-9_-]{1,40}$")
SECRET_KEYS = re.compile(r"(?i)(password|passwd|passphrase|secret|token|api[_-]?key|otp|cvv|cvc|pin|iban|card)")
SECRET_TEXT = re.compile(r"(?i)\b(password|passwd|secret|token|api[_-]?key|otp|cvv|pin)\b\s*[:=]")

CONFIDENT_YES = "confident_yes"
CONFIDENT_NO = "confident_no"
UNSURE = "unsure"


# ---- answers


class Act:
    """The answer to one question. `act` is what to do; the other fields
    are the layer's numbers, for logs and for tuning a workflow."""

    def __init__(self, qid, data=None, status="ok", hint=""):
        data = data if isinstance(data, dict) else {}
        self.id = qid
        self.status = status
        self.hint = hint
        self.type = data.get("type")
        self.act = data.get("act") if status == "ok" else None
        self.yes = _number(data.get("yes"))
        self.choice = data.get("choice")
        self.level = data.get("level")
        self.score = _number(data.get("score"))
        self.confidence = _number(data.get("confidence"))
        self.probabilities = data.get("probabilities")

    @property
    def ok(self):
        """The layer answered and was sure enough to act on."""
        return self.status == "ok" and self.act not in (None, UNSURE)

    @property
    def is_yes(self):
        return self.act == CONFIDENT_YES

    @property
    def is_no(self):
        return self.act == CONFIDENT_NO

    @property
    def chosen(self):
        """The option or level to act on, or None (unsure, or failed)."""
        if not self.ok or self.act in (CONFIDENT_YES, CONFIDENT_NO):
            return None
        return self.act

    def __bool__(self):
        return self.is_yes or self.chosen is not None

    def __repr__(self):
        if self.status != "ok":
            return f"Act({self.id!r}, status={self.status!r})"
        return f"Act({self.id!r}, act={self.act!r})"

    def as_dict(self):
        return {"id": self.id, "status": self.status, "act": self.act, "yes": self.yes,
                "choice": self.choice, "level": self.level, "confidence": self.confidence}


class Answer:
    """The outcome of one request: a status, a hint when it failed, and an
    Act per question (a failed request gives every question a failed Act)."""

    def __init__(self, status, hint="", answers=None, raw=None, ids=()):
        self.status = status
        self.hint = hint
        self.raw = raw
        self.acts = {}
        for qid in ids:
            data = (answers or {}).get(qid)
            if status == "ok" and not isinstance(data, dict):
                self.acts[qid] = Act(qid, None, "unavailable", "the layer gave no answer to this question")
            else:
                self.acts[qid] = Act(qid, data, status, hint)

    @property
    def ok(self):
        return self.status == "ok"

    def __getitem__(self, qid):
        if qid in self.acts:
            return self.acts[qid]
        return Act(qid, None, "invalid", f"no question {qid!r} was asked")

    def __repr__(self):
        if not self.ok:
            return f"Answer(status={self.status!r}, hint={self.hint!r})"
        return "Answer(" + ", ".join(f"{k}={a.act!r}" for k, a in self.acts.items()) + ")"


def failed(status, hint, ids=()):
    return Answer(status, hint, None, None, ids)


def _number(v):
    if isinstance(v, bool):
        return None
    if isinstance(v, (int, float)):
        return float(v)
    return None


# ---- questions


def yes_no(ask, true_when=None, false_when=None):
    q = {"type": "yes_no", "ask": ask}
    if true_when:
        q["true_when"] = true_when
    if false_when:
        q["false_when"] = false_when
    return q


def choice(ask, options):
    """options: a dict of name -> description (or None), or a list of names."""
    if isinstance(options, (list, tuple)):
        options = {name: None for name in options}
    return {"type": "choice", "ask": ask, "options": dict(options)}


def score(ask, levels=("low", "medium", "high")):
    return {"type": "score", "ask": ask, "levels": list(levels)}


def option_name(text, taken=()):
    """A valid option name made from a label: letters, digits, _ and -,
    at most 40, made unique against the names already taken."""
    base = re.sub(r"[^A-Za-z0-9_-]+", "_", str(text)).strip("_")[:36] or "option"
    name, n = base, 2
    while name in taken:
        name = f"{base}_{n}"
        n += 1
    return name


def check_request(request):
    """The problems the service would refuse the request for, as short
    lines; an empty list when it may be sent."""
    problems = []
    if not isinstance(request, dict):
        return ["the request must be an object with state and questions"]
    for key in request:
        if key not in ("state", "instructions", "questions"):
            problems.append(f"{key}: unknown field (allowed: state, instructions, questions)")
    state = request.get("state")
    if state is None:
        problems.append("state: required (an object, array or string)")
    elif not isinstance(state, (dict, list, str)):
        problems.append("state: must be an object, array or string")
    else:
        size = len(json.dumps(state, ensure_ascii=False, separators=(",", ":")).encode("utf-8"))
        if size > MAX_STATE_BYTES:
            problems.append(f"state: {size} bytes as JSON, at most {MAX_STATE_BYTES}")
    instructions = request.get("instructions")
    if instructions is not None:
        if not isinstance(instructions, str):
            problems.append("instructions: must be a string")
        elif len(instructions) > MAX_INSTRUCTIONS:
            problems.append(f"instructions: at most {MAX_INSTRUCTIONS} characters")
    questions = request.get("questions")
    if not isinstance(questions, dict) or not 1 <= len(questions) <= MAX_QUESTIONS:
        problems.append(f"questions: an object of 1 to {MAX_QUESTIONS} questions keyed by id")
        return problems
    for qid, q in questions.items():
        problems += [f"questions.{qid}{p}" for p in _check_question(qid, q)]
    return problems


def _text_ok(v, limit):
    return isinstance(v, str) and len(v) <= limit


def _check_question(qid, q):
    if not QUESTION_ID.match(qid):
        return [": a question id is 1 to 40 of a-z, 0-9 and _"]
    if not isinstance(q, dict):
        return [": must be an object"]
    typ = q.get("type")
    allowed = {"yes_no": ("true_when", "false_when"), "choice": ("options",), "score": ("levels",)}
    if typ not in allowed:
        return [".type: must be yes_no, choice or score"]
    out = [f".{k}: unknown field for a {typ} question" for k in q if k not in ("type", "ask") + allowed[typ]]
    ask = q.get("ask")
    if not isinstance(ask, str) or not ask.strip() or len(ask) > MAX_ASK:
        out.append(f".ask: required, 1 to {MAX_ASK} characters")
    if typ == "yes_no":
        for k in ("true_when", "false_when"):
            if q.get(k) is not None and not _text_ok(q[k], MAX_ASK):
                out.append(f".{k}: a string of at most {MAX_ASK} characters")
    elif typ == "choice":
        options = q.get("options")
        if not isinstance(options, dict) or not 2 <= len(options) <= MAX_OPTIONS:
            out.append(f".options: 2 to {MAX_OPTIONS} options, name -> description or None")
        else:
            for name, text in options.items():
                if not OPTION_NAME.match(name):
                    out.append(f".options.{name}: a name is 1 to 40 of A-Z, a-z, 0-9, _ and -")
                elif text is not None and not _text_ok(text, MAX_NAME_TEXT):
                    out.append(f".options.{name}: at most {MAX_NAME_TEXT} characters, or None")
    else:
        levels = q.get("levels")
        if not isinstance(levels, list) or not 2 <= len(levels) <= MAX_LEVELS:
            out.append(f".levels: 2 to {MAX_LEVELS} names, from low to high")
        else:
            out += [f".levels.{i}: at most {MAX_NAME_TEXT} characters" for i, level in enumerate(levels)
                    if not _text_ok(level, MAX_NAME_TEXT)]
    return out


# ---- sending


def _decide_command():
    """The decide command: ORIM_AGENT_BIN when set, else orim-agent on PATH."""
    explicit = os.environ.get("ORIM_AGENT_BIN")
    if explicit:
        return explicit
    return shutil.which("orim-agent") or "orim-agent"


def ask(state, questions, instructions=None, timeout=DEFAULT_TIMEOUT):
    """Sends one request and returns its Answer. Never raises for a failed
    request: the Answer carries the status and every Act is not ok."""
    ids = list(questions or {})
    request = {"state": state, "questions": questions}
    if instructions:
        request["instructions"] = instructions
    problems = check_request(request)
    if problems:
        return failed("invalid", "; ".join(problems[:3]), ids)
    data = json.dumps(request, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    try:
        proc = subprocess.run([_decide_command(), "decide"], input=data, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout, check=False)
    except FileNotFoundError:
        return failed("unavailable", "orim-agent was not found", ids)
    except OSError as e:
        return failed("unavailable", _clean(f"orim-agent could not be started: {e.strerror or e}"), ids)
    except subprocess.TimeoutExpired:
        return failed("unavailable", f"no answer within {timeout} s", ids)
    out = proc.stdout.decode("utf-8", "replace").strip()
    if proc.returncode != 0 or not out:
        err = proc.stderr.decode("utf-8", "replace").strip() or f"exit code {proc.returncode}"
        return failed("unavailable", _clean(err), ids)
    return parse_answer(out, ids)


def parse_answer(text, ids):
    """Reads the decide command's answer line into an Answer."""
    try:
        data = json.loads(text)
    except ValueError:
        return failed("unavailable", "the answer is not JSON", ids)
    if not isinstance(data, dict) or not isinstance(data.get("status"), str):
        return failed("unavailable", "the answer has no status", ids)
    if data["status"] != "ok":
        return Answer(data["status"], _clean(data.get("hint", "")), None, data, ids)
    answers = data.get("answers") if isinstance(data.get("answers"), dict) else {}
    return Answer("ok", "", answers, data, ids)


def ask_yes_no(question, state, true_when=None, false_when=None, timeout=DEFAULT_TIMEOUT):
    return ask(state, {"q": yes_no(question, true_when, false_when)}, timeout=timeout)["q"]


def ask_choice(question, options, state, timeout=DEFAULT_TIMEOUT):
    return ask(state, {"q": choice(question, options)}, timeout=timeout)["q"]


def ask_score(question, levels, state, timeout=DEFAULT_TIMEOUT):
    return ask(state, {"q": score(question, levels)}, timeout=timeout)["q"]


class Batch:
    """Collects questions about one state and sends them together, as few
    requests as the 16-question limit allows:

        b = Batch({"message": text})
        b.yes_no("spam", "Is this message spam?")
        b.choice("folder", "Where does it belong?", ["invoices", "other"])
        answer = b.send()
        if answer["spam"].is_no and answer["folder"].chosen == "invoices": ...
    """

    def __init__(self, state, instructions=None):
        self.state = state
        self.instructions = instructions
        self.questions = {}

    def add(self, qid, question):
        if qid in self.questions:
            raise ValueError(f"question {qid!r} was added twice")
        self.questions[qid] = question
        return self

    def yes_no(self, qid, ask_text, true_when=None, false_when=None):
        return self.add(qid, yes_no(ask_text, true_when, false_when))

    def choice(self, qid, ask_text, options):
        return self.add(qid, choice(ask_text, options))

    def score(self, qid, ask_text, levels=("low", "medium", "high")):
        return self.add(qid, score(ask_text, levels))

    def send(self, timeout=DEFAULT_TIMEOUT):
        ids = list(self.questions)
        if not ids:
            return failed("invalid", "no questions were added")
        merged = Answer("ok", ids=())
        for start in range(0, len(ids), MAX_QUESTIONS):
            part = {k: self.questions[k] for k in ids[start:start + MAX_QUESTIONS]}
            got = ask(self.state, part, self.instructions, timeout)
            if not got.ok and merged.status == "ok":
                merged.status, merged.hint = got.status, got.hint
            merged.acts.update(got.acts)
        return merged


# ---- texts from the page


def _clean(text, limit=MAX_TEXT):
    """One line of at most `limit` characters, white space squashed."""
    if text is None:
        return ""
    text = " ".join(str(text).split())
    if len(text) > limit:
        text = text[: limit - 1] + "…"
    return text


def _safe(text):
    """Drops a text that looks like it carries a secret."""
    return "" if SECRET_TEXT.search(text or "") else text


def _bare_address(href):
    """An address without user, query and fragment (they may hold tokens)."""
    try:
        parts = urllib.parse.urlsplit(str(href))
    except ValueError:
        return ""
    host = parts.hostname or ""
    if parts.port:
        host = f"{host}:{parts.port}"
    return urllib.parse.urlunsplit((parts.scheme, host, parts.path, "", ""))


def _page_js(code, default=None):
    """Runs JavaScript in the page when the harness is loaded."""
    fn = globals().get("js")
    if fn is None:
        return default
    try:
        return fn(code)
    except Exception:  # the page may be navigating; a missing text is fine
        return default


def page_address():
    return _bare_address(_page_js("return location.href", "") or "")


def page_title():
    return _clean(_page_js("return document.title", ""))


def element_text(selector, limit=MAX_TEXT):
    """The visible text of the first element matching the selector, or ""."""
    code = ("const e = document.querySelector(%s); "
            "return e ? (e.innerText || e.value || e.textContent || '') : '';") % json.dumps(selector)
    return _clean(_page_js(code, ""), limit)


def element_texts(selector, limit=20):
    """The texts of up to `limit` elements matching the selector."""
    code = ("return [...document.querySelectorAll(%s)].slice(0, %d)"
            ".map(e => (e.innerText || e.textContent || '').trim());") % (json.dumps(selector), int(limit))
    items = _page_js(code, []) or []
    return [t for t in (_clean(x) for x in items) if t]


def page_text(limit=40000):
    """The visible text of the page body, cut to `limit` characters."""
    text = _page_js("return document.body ? document.body.innerText : ''", "") or ""
    return str(text)[:limit]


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
    result = []
    for pair in _page_js(code, []) or []:
        if isinstance(pair, list) and len(pair) == 2:
            href = _bare_address(pair[1])
            if href:
                result.append((_clean(pair[0], 120), href))
    return result


def page_state(selectors=None, extra=None, with_title=True, with_address=True):
    """A small state object about the current page: its title and address,
    the text of each named selector and the given extra members; members
    whose name or text looks like a secret are left out."""
    state = {}
    if with_title:
        title = page_title()
        if title:
            state["title"] = title
    if with_address:
        address = page_address()
        if address:
            state["address"] = address
    for name, selector in (selectors or {}).items():
        text = _safe(element_text(selector))
        if text and not SECRET_KEYS.search(name):
            state[name] = text
    for name, value in (extra or {}).items():
        if SECRET_KEYS.search(name):
            continue
        state[name] = _safe(_clean(value)) if isinstance(value, str) else value
    return state


# ---- page questions


def page_is(wanted, selectors=None, extra=None, timeout=DEFAULT_TIMEOUT):
    """Is the current page the one that is wanted? An Act; act on is_yes."""
    state = page_state(selectors, dict(extra or {}, wanted=wanted))
    return ask_yes_no("Is this page the one described in state.wanted?", state,
                      "The title, address or texts show it is that page.",
                      "It is another page, a search result list, an error or a sign-in page.",
                      timeout)


def pick_link(description, limit=20, timeout=DEFAULT_TIMEOUT):
    """Which visible link leads to the description? Returns (Act, address);
    the address is None unless the layer chose a link with confidence."""
    links = visible_links(limit=max(2, min(limit, MAX_OPTIONS - 1)))
    if not links:
        return failed("invalid", "no visible links", ["q"])["q"], None
    names, by_name = {}, {}
    for text, href in links:
        name = option_name(text, names)
        names[name] = f"{text} -> {href}"[:MAX_NAME_TEXT]
        by_name[name] = href
    names["none"] = "none of these links leads there"
    state = page_state(extra={"wanted": description})
    act = ask_choice("Which link in the options leads to state.wanted?", names, state, timeout)
    return act, by_name.get(act.chosen)


def classify_text(selector, labels, question=None, timeout=DEFAULT_TIMEOUT):
    """Which label fits the text of the selected element? An Act."""
    text = _safe(element_text(selector))
    if not text:
        return failed("invalid", f"nothing found at {selector}", ["q"])["q"]
    return ask_choice(question or "Which label fits state.text?", labels, {"text": text}, timeout)


def looks_normal(name, value, history, timeout=DEFAULT_TIMEOUT):
    """Is a value read from the page low, normal or high against earlier
    values? A score Act with the levels low, normal, high."""
    state = {"name": name, "now": _clean(value), "earlier": [_clean(h) for h in list(history)[-12:]]}
    return ask_score("How does state.now compare with the earlier values?", ["low", "normal", "high"],
                     state, timeout)


def rank_results(query, items, timeout=DEFAULT_TIMEOUT):
    """Ranks up to 16 search results ({title, url, snippet}) by relevance to
    the query. Returns (Answer, ranked): ranked is a list of (item, act,
    yes) sorted by the probability of relevance, most relevant first; empty
    when the request failed."""
    items = list(items)[:MAX_ITEMS]
    built, questions = [], {}
    for k, item in enumerate(items):
        item = item if isinstance(item, dict) else {}
        entry = {"i": k}
        for key, limit in (("title", 300), ("url", 2048), ("snippet", 600)):
            v = item.get(key)
            if isinstance(v, str) and v.strip():
                entry[key] = _bare_address(v.strip()) if key == "url" else v.strip()[:limit]
        if len(entry) == 1:
            continue
        built.append((item, entry))
        questions[f"item_{k}"] = yes_no(
            f"Is the item with i={k} in items relevant to the query?",
            "Its title, url or snippet shows it is about the query and likely helps answer it.",
            "It is about something else, an ad, or only mentions words of the query.")
    if not questions:
        return failed("invalid", "no item has a title, url or snippet"), []
    answer = ask({"query": query, "items": [e for _, e in built]}, questions,
                 "Each question is about one search result in state.items (the one with the given i), "
                 "judged against state.query.", timeout)
    if not answer.ok:
        return answer, []
    ranked = []
    for item, entry in built:
        act = answer[f"item_{entry['i']}"]
        ranked.append((item, act, act.yes if act.yes is not None else -1.0))
    ranked.sort(key=lambda r: r[2], reverse=True)
    return answer, ranked


def page_answers(question, text=None, timeout=DEFAULT_TIMEOUT):
    """Does the page text answer the question, and is the page a block page
    (sign-in wall, captcha, paywall, error)? Returns the Answer with the
    Acts "has_answer" and "blocked"; the text is the page's when not given
    and is cut to fit the state limit."""
    text = page_text() if text is None else str(text)
    if not text.strip():
        return failed("invalid", "the page text is empty", ["has_answer", "blocked"])
    state = {"question": question, "text": text}
    while len(json.dumps(state, ensure_ascii=False).encode("utf-8")) > MAX_STATE_BYTES - 64:
        state["text"] = state["text"][: int(len(state["text"]) * 0.9)]
    return ask(state, {
        "has_answer": yes_no("Does state.text contain the answer to state.question?",
                             "The text states the answer itself, not only the topic or a link to it."),
        "blocked": yes_no("Is state.text a login wall, captcha, paywall, access-denied or error page "
                          "instead of real content?"),
    }, timeout=timeout)


# ---- repeated questions and logs


_cache = {}


def cached_ask(state, questions, instructions=None, timeout=DEFAULT_TIMEOUT):
    """ask() with answers kept for the life of the script, for requests that
    repeat exactly. Failed requests are not kept."""
    key = json.dumps([state, questions, instructions], ensure_ascii=False, sort_keys=True)
    hit = _cache.get(key)
    if hit is not None:
        return hit
    answer = ask(state, questions, instructions, timeout)
    if answer.ok:
        _cache[key] = answer
    return answer


def report(act, label=None):
    """One line for the script's output."""
    label = label or act.id
    if act.status != "ok":
        return f"{label}: {act.status} ({act.hint or 'no hint'}); decided without the layer"
    numbers = []
    for name in ("yes", "confidence", "score"):
        v = getattr(act, name)
        if v is not None:
            numbers.append(f"{name} {v:.2f}")
    return f"{label}: {act.act}" + (f" ({', '.join(numbers)})" if numbers else "")


def _main(argv):
    if len(argv) != 3 or argv[1] != "--check":
        print("usage: decide_helpers.py --check request.json", file=sys.stderr)
        return 2
    try:
        with open(argv[2], encoding="utf-8") as f:
            request = json.load(f)
    except (OSError, ValueError) as e:
        print(f"cannot read {argv[2]}: {e}", file=sys.stderr)
        return 2
    problems = check_request(request)
    for p in problems:
        print(p)
    if not problems:
        print("ok")
    return 1 if problems else 0


if __name__ == "__main__" and os.path.basename(sys.argv[0]) == "decide_helpers.py":
    sys.exit(_main(sys.argv))
