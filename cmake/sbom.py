#!/usr/bin/env python3
"""sbom.py --name N --version V --archive A --program FILE --out OUT PART=FILE...

Writes a CycloneDX 1.5 bill of materials of program N: the program (with
its SHA-256) and each library linked into it. PART names a library and FILE
is one of its files that the build used; the Debian source package and
version come from the dpkg database, or for the libraries that
scripts/install-deps.sh cross-builds, from the SOURCES file of their cache.
The same inputs give the same bytes (time: SOURCE_DATE_EPOCH)."""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import time
import urllib.parse
import uuid

# name, licence (SPDX), what the file of PART belongs to
LIBRARIES = {
    "openssl": ("OpenSSL", "Apache-2.0"),
    "bzip2": ("bzip2", "bzip2-1.0.6"),
    "libdivsufsort": ("libdivsufsort", "MIT"),
    "nlohmann-json": ("nlohmann-json", "MIT"),
    "cli11": ("CLI11", "BSD-3-Clause"),
    "libstdc++": ("libstdc++", "GPL-3.0-or-later WITH GCC-exception-3.1"),
    "glibc": ("glibc", "LGPL-2.1-or-later"),
    "mingw-w64-crt": ("mingw-w64-crt", "ZPL-2.1 AND MIT AND LicenseRef-public-domain"),
    "winpthreads": ("winpthreads", "MIT AND BSD-3-Clause"),
}


def dpkg_origin(path):
    """(binary package, source package, source version) owning path."""
    for candidate in (path, os.path.realpath(path)):
        r = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if r.returncode == 0:
            pkg = r.stdout.split(":", 1)[0].split(",")[0].strip()
            fields = subprocess.run(
                ["dpkg-query", "-W", "-f=${source:Package}\t${source:Version}", pkg],
                capture_output=True, text=True, check=True).stdout.split("\t")
            return pkg, fields[0], fields[1]
    sys.exit(f"sbom: no Debian package owns {path}")


def cache_origin(path):
    """(None, source package, version, note) from the cross-built cache."""
    sources = os.path.join(os.path.dirname(os.path.dirname(path)), "SOURCES")
    name = os.path.basename(path)
    with open(sources) as f:
        for line in f:
            lib, pkg, version, note = line.rstrip("\n").split("\t")
            if lib == name:
                return None, pkg, version, note
    sys.exit(f"sbom: {sources} does not name {name}")


def license_entry(expr):
    if " " in expr or expr.startswith("LicenseRef-"):
        return [{"expression": expr}]
    return [{"license": {"id": expr}}]


def component(part, path):
    name, licence = LIBRARIES[part]
    deps_sources = os.path.join(os.path.dirname(os.path.dirname(path)), "SOURCES")
    if os.path.exists(deps_sources):
        binary, source, version, note = cache_origin(path)
        built = f"cross-built from the Debian source package {source} {version}: {note}"
    else:
        binary, source, version = dpkg_origin(path)
        built = f"from the Debian package {binary}, built from the source package {source} {version}"
    return {
        "type": "library",
        "bom-ref": part,
        "name": name,
        "version": version,
        "licenses": license_entry(licence),
        "purl": f"pkg:deb/debian/{source}@{urllib.parse.quote(version, safe='.~-_')}?arch=source",
        "properties": [{"name": "kavrel:origin", "value": built}],
    }


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--name", "--version", "--archive", "--program", "--out"):
        ap.add_argument(opt, required=True)
    ap.add_argument("parts", nargs="*")
    args = ap.parse_args()

    with open(args.program, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    libs = [component(*p.split("=", 1)) for p in args.parts]
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    program = {
        "type": "application",
        "bom-ref": args.name,
        "name": args.name,
        "version": args.version,
        "licenses": license_entry("MIT"),
        "hashes": [{"alg": "SHA-256", "content": digest}],
        "properties": [{"name": "kavrel:archive", "value": args.archive}],
    }
    bom = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "version": 1,
        "metadata": {
            "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch)),
            "component": program,
        },
        "components": libs,
        "dependencies": [{"ref": args.name, "dependsOn": [c["bom-ref"] for c in libs]}]
                        + [{"ref": c["bom-ref"]} for c in libs],
    }
    # A serial number from the content, so that the same build gives the same one.
    text = json.dumps(bom, indent=2, sort_keys=True)
    serial = uuid.uuid5(uuid.NAMESPACE_URL, "kavrel-sbom:" + hashlib.sha256(text.encode()).hexdigest())
    bom["serialNumber"] = f"urn:uuid:{serial}"
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    tmp = f"{args.out}.tmp{os.getpid()}"
    with open(tmp, "w") as f:
        json.dump(bom, f, indent=2, sort_keys=True)
        f.write("\n")
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
