#!/usr/bin/env python3
"""Read-only health check of one address; prints one stable JSON line."""
import json
import sys
import urllib.error
import urllib.request


def main(argv):
    if len(argv) != 1:
        print(json.dumps({"ok": False, "error": "usage: health_check.py URL"}))
        return 2
    url = argv[0]
    result = {"url": url, "ok": False, "status": None, "error": None}
    try:
        with urllib.request.urlopen(url, timeout=15) as resp:
            result["status"] = resp.status
            result["ok"] = 200 <= resp.status < 300
    except urllib.error.HTTPError as e:
        result["status"] = e.code
        result["error"] = f"HTTP {e.code}"
    except (urllib.error.URLError, OSError) as e:
        result["error"] = str(getattr(e, "reason", e))
    print(json.dumps(result, sort_keys=True))
    return 0 if result["ok"] else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
