#!/usr/bin/env python3
"""Prints reference texts from Python for the JSON tests.

  pysample.py floats SEED COUNT   one line per double: "<16 hex digits of its bits> <repr>"
  pysample.py docs SEED COUNT     one JSON list per line: [doc, dumps ascii, dumps utf-8,
                                  dumps indent 2 ascii, dumps indent 1 utf-8, repr]

The output depends only on SEED and COUNT.
"""
import json
import math
import random
import struct
import sys


def bits(f):
    return struct.unpack("<Q", struct.pack("<d", f))[0]


def floats(rng, count):
    fixed = [
        0.0, -0.0, 1.0, 0.1, 12.5, -2.5, 100.0, 123456789.0, 1e15, 1e16, 1e100, 1e-4,
        1.2e-4, 1e-5, 1.5e-7, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
        9007199254740993.0, 0.3, 2.0 / 3.0, 1e22, 1e21, 1e-7, 999999999999999.9,
        9999999999999998.0, 0.00009999999999999999,
    ]
    out = list(fixed)
    while len(out) < count:
        kind = rng.randrange(6)
        if kind == 0:  # any bit pattern
            f = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        elif kind == 1:  # short decimals such as prices and seconds
            f = rng.randrange(-10**7, 10**7) / 10 ** rng.randrange(0, 8)
        elif kind == 2:  # whole numbers around the exponent switch
            f = float(rng.randrange(1, 10**rng.randrange(1, 19)))
        elif kind == 3:  # small magnitudes around 1e-4 and 1e-5
            f = rng.random() * 10 ** rng.randrange(-8, 0)
        elif kind == 4:  # Unix times with fractions
            f = 1.7e9 + rng.random() * 1e8
        else:  # powers of ten and their neighbours
            f = 10.0 ** rng.randrange(-320, 309)
            f = math.nextafter(f, math.inf) if rng.random() < 0.3 else f
        if math.isfinite(f):
            out.append(f)
    for f in out[:count]:
        print("%016x %r" % (bits(f), f))


# Characters for strings: ASCII including controls and DEL (which only
# ensure_ascii escapes), printable non-ASCII, astral characters.
CHARS = (
    [chr(c) for c in range(0x00, 0x80)]
    + list("éßñüçØ")
    + list("سلامدنیا")
    + list("漢字")
    + ["\U0001F44B", "\U0001F600", "\U00010348"]
)


def rand_str(rng):
    return "".join(rng.choice(CHARS) for _ in range(rng.randrange(0, 8)))


def rand_number(rng):
    kind = rng.randrange(5)
    if kind == 0:
        return str(rng.randrange(-10**6, 10**6))
    if kind == 1:
        return str(rng.randrange(-10**25, 10**25))
    if kind == 2:
        return "%d.%0*d" % (rng.randrange(-999, 1000), rng.randrange(1, 4), rng.randrange(0, 100))
    if kind == 3:
        return "%de%d" % (rng.randrange(1, 100), rng.randrange(-30, 30))
    return rng.choice(["-0", "0", "1.50", "1E+2", "-0.0", "1e-400", "0.1", "5e-324"])


def rand_value(rng, depth):
    kind = rng.randrange(7 if depth < 3 else 5)
    if kind == 0:
        return rng.choice(["null", "true", "false"])
    if kind in (1, 2):
        return rand_number(rng)
    if kind in (3, 4):
        return json.dumps(rand_str(rng), ensure_ascii=rng.random() < 0.5)
    if kind == 5:
        return "[" + ",".join(rand_value(rng, depth + 1) for _ in range(rng.randrange(0, 4))) + "]"
    keys = [rand_str(rng) for _ in range(rng.randrange(0, 4))]
    if keys and rng.random() < 0.3:
        keys.append(keys[0])  # a repeated key
    return "{" + ",".join(json.dumps(k) + ":" + rand_value(rng, depth + 1) for k in keys) + "}"


def docs(rng, count):
    for _ in range(count):
        doc = rand_value(rng, 0)
        v = json.loads(doc)
        row = [
            doc,
            json.dumps(v, ensure_ascii=True),
            json.dumps(v, ensure_ascii=False),
            json.dumps(v, indent=2, ensure_ascii=True),
            json.dumps(v, indent=1, ensure_ascii=False),
            repr(v),
        ]
        print(json.dumps(row))


def main():
    mode, seed, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)
    {"floats": floats, "docs": docs}[mode](rng, count)


if __name__ == "__main__":
    main()
