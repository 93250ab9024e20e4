#!/usr/bin/env python3
"""Writes an asar archive as @electron/asar lays it out, for the benchmarks:
make_asar.py OUT VERSION FILES SIZE_MIB. FILES files in folders of 100,
together SIZE_MIB MiB of random bytes, then package.json with VERSION."""
import json
import os
import struct
import sys

out, version, files, size_mib = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
per_file = size_mib * 1024 * 1024 // files
block = os.urandom(per_file)
pkg = json.dumps({"name": "kavrel", "version": version, "main": "main.js"}).encode()
root = {}
offset = 0
for i in range(files):
    folder = root.setdefault("dir%03d" % (i // 100), {"files": {}})["files"]
    folder["file%05d.js" % i] = {"size": per_file, "offset": str(offset)}
    offset += per_file
root["package.json"] = {"size": len(pkg), "offset": str(offset)}
header = json.dumps({"files": root}, separators=(",", ":")).encode()
padded = (len(header) + 3) // 4 * 4
payload = 4 + padded
with open(out, "wb") as f:
    f.write(struct.pack("<IIII", 4, 4 + payload, payload, len(header)))
    f.write(header + b"\0" * (padded - len(header)))
    for i in range(files):
        f.write(block)
    f.write(pkg)
