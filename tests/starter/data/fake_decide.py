#!/usr/bin/env python3
"""Stands in for `orim-agent decide`: checks that it is called as the real
command is (one argument, one JSON request on stdin), keeps the request in
$FAKE_DECIDE_LOG and answers every question from its id: an id holding
"yes" is a confident yes, "no" a confident no, item_N (a ranked search
result) is more likely relevant the larger N is; a choice takes its first
option; a score is unsure. $FAKE_DECIDE_STATUS answers with that status
instead."""
import json
import os
import sys

if sys.argv[1:] != ["decide"]:
    print("usage: orim-agent decide < request.json", file=sys.stderr)
    sys.exit(2)
request = json.load(sys.stdin)
with open(os.environ["FAKE_DECIDE_LOG"], "a", encoding="utf-8") as log:
    log.write(json.dumps(request) + "\n")
status = os.environ.get("FAKE_DECIDE_STATUS")
if status:
    print(json.dumps({"status": status, "hint": "Decide this yourself."}))
    sys.exit(0)
answers = {}
for qid, q in request["questions"].items():
    if q["type"] == "yes_no":
        yes = 0.9 if "yes" in qid else 0.1 if "no" in qid else 0.5
        if qid.startswith("item_"):
            yes = min(1.0, 0.1 + int(qid[5:]) / 10)
        act = "confident_yes" if yes >= 0.7 else "confident_no" if yes <= 0.3 else "unsure"
        answers[qid] = {"type": "yes_no", "act": act, "yes": yes}
    elif q["type"] == "choice":
        first = next(iter(q["options"]))
        answers[qid] = {"type": "choice", "act": first, "choice": first, "confidence": 0.8, "probabilities": {}}
    else:
        answers[qid] = {"type": "score", "act": "unsure", "level": q["levels"][0], "score": 0.4,
                        "probabilities": [1 / len(q["levels"])] * len(q["levels"])}
print(json.dumps({"status": "ok", "answers": answers}))
