"""Drives the browser skill's decision helpers against the fake decide
command, the way a browser script loads them (exec of the file), and prints
one line per case."""
import json
import os
import sys

exec(open(sys.argv[1], encoding="utf-8").read())

print(report(ask_yes_no("Is it?", {"x": 1}, "when so"), "single"))
b = Batch({"message": "hi"})
b.yes_no("spam_no", "Spam?").choice("folder", "Where?", ["invoices", "other"]).score("urgency", "How urgent?")
got = b.send()
print("batch", got["spam_no"].is_no, got["folder"].chosen, got["urgency"].ok)
many = Batch("s")
for i in range(20):
    many.yes_no(f"q{i}_yes", "ok?")
print("split", len(many.send().acts))
_, ranked = rank_results("q", [{"title": "a"}, {}, {"title": "b", "url": "https://x.org/p?token=1"}])
print("ranked", [(item.get("title"), act.id) for item, act, _ in ranked])
with open(os.environ["FAKE_DECIDE_LOG"], encoding="utf-8") as log:
    print("sent", json.dumps(json.loads(log.readlines()[-1])["state"]["items"]))
print("refused", ask({"x": 1}, {"Bad": yes_no("x")}).hint)
os.environ["FAKE_DECIDE_STATUS"] = "rate_limited"
print(report(ask_yes_no("Is it?", {"x": 1}), "limited"))
os.environ["ORIM_AGENT_BIN"] = "/nonexistent/orim-agent"
print(report(ask_yes_no("Is it?", {"x": 1}), "missing"))
