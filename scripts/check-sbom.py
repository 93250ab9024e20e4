#!/usr/bin/env python3
"""check-sbom.py SCHEMA_DIR SBOM PROGRAM NAME...

Checks a bill of materials from an archive: it validates against the
CycloneDX 1.5 JSON schema in SCHEMA_DIR (the schemas bundled with the
CycloneDX JavaScript library), names the SHA-256 of PROGRAM, the program
beside it in the archive, and lists each library NAME with a version, a
licence and the Debian source package. Exit 0 when all hold."""
import hashlib
import json
import os
import sys

import jsonschema


def load(path):
    with open(path) as f:
        return json.load(f)


def validate(schema_dir, bom):
    schemas = {}
    for name in os.listdir(schema_dir):
        if name.endswith(".schema.json"):
            schemas["http://cyclonedx.org/schema/" + name] = load(os.path.join(schema_dir, name))
    main = schemas["http://cyclonedx.org/schema/bom-1.5.SNAPSHOT.schema.json"]
    resolver = jsonschema.RefResolver(main["$id"], main, store=schemas)
    validator = jsonschema.Draft7Validator(main, resolver=resolver,
                                           format_checker=jsonschema.Draft7Validator.FORMAT_CHECKER)
    return [f"{'/'.join(map(str, e.path))}: {e.message}" for e in validator.iter_errors(bom)]


def main():
    schema_dir, sbom, program, *names = sys.argv[1:]
    bom = load(sbom)
    problems = validate(schema_dir, bom)
    with open(program, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    hashes = bom["metadata"]["component"].get("hashes", [])
    if {"alg": "SHA-256", "content": digest} not in hashes:
        problems.append(f"the program's SHA-256 {digest} is not the one named")
    libs = {c["name"]: c for c in bom.get("components", [])}
    for name in names:
        c = libs.get(name)
        if c is None:
            problems.append(f"{name} is not listed")
        elif not (c.get("version") and c.get("licenses") and c.get("purl", "").startswith("pkg:deb/debian/")):
            problems.append(f"{name} lacks its version, licence or source package")
    for p in problems:
        print(f"{sbom}: {p}", file=sys.stderr)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
