#!/usr/bin/env python3
"""pathological.py DIR: writes the pairs that make bsdiff's classic match
search slow (DIR/NAME.old, DIR/NAME.new), each a few MB, the same bytes on
every run. The search looks every position of the new file up afresh; these
pairs have long matches that the current alignment nearly covers, so each
lookup costs the match's length."""
import os
import random
import sys

MB = 1 << 20


def noise(rng, n):
    return rng.randbytes(n)


def sprinkle(rng, data, every):
    """A copy of data with one byte changed every `every` bytes or so."""
    b = bytearray(data)
    for i in range(rng.randrange(every), len(b), every):
        b[i] ^= 1 + rng.randrange(255)
    return bytes(b)


def pairs(rng):
    # Runs of blocks that differ in a few bytes: one 64 KiB block, 64 times,
    # each copy with its own sparse edits, in both files.
    block = noise(rng, 64 * 1024)
    old = b"".join(sprinkle(rng, block, 4096) for _ in range(64))
    new = b"".join(sprinkle(rng, block, 4096) for _ in range(64))
    yield "near-identical-blocks", old, new
    # Repeated structures: fixed-size records that differ only in a counter.
    rec = lambda i: b"{\"id\":%08d,\"kind\":\"entry\",\"flags\":[1,2,3]}\n" % i
    old = b"".join(rec(i) for i in range(4 * MB // 48))
    new = b"".join(rec(i * 3 // 2) for i in range(4 * MB // 48))
    yield "repeated-records", old, new
    # Zero runs of different lengths around a little data.
    old = bytes(3 * MB) + noise(rng, 64 * 1024) + bytes(MB)
    new = bytes(MB) + noise(rng, 64 * 1024) + bytes(4 * MB)
    yield "zero-runs", old, new
    # The new file is the old one shifted by one byte; the old one is
    # periodic with sparse edits, so every alignment nearly matches.
    base = sprinkle(rng, (noise(rng, 1000) * (4 * MB // 1000)), 997)
    yield "shifted-by-one", base, b"\x00" + base


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, old, new in pairs(random.Random(20261216)):
        for ext, data in (("old", old), ("new", new)):
            with open(os.path.join(out, f"{name}.{ext}"), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
