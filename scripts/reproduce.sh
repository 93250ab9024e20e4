#!/usr/bin/env bash
# Checks that the release is reproducible: builds it twice from clean, from
# copies of this tree in two different folders, and compares what ships
# byte for byte: the programs (Linux kavrel-client, Windows kavrel-client.exe
# (32-bit) and kavrel-seal.exe (64-bit)), the archives and SHA256SUMS. On a difference it
# names the file and shows where (diffoscope where installed, else the
# differing member and the first differing bytes).
#   reproduce.sh           the first build cross-builds the Windows OpenSSL,
#                          bzip2 and libdivsufsort (win32 and win64) from
#                          an empty cache of its own; the
#                          second uses the installed cache ($KAVREL_DEPS_ROOT,
#                          else /var/cache/kavrel-client) where it is of this
#                          recipe, else it too builds them from empty
#   reproduce.sh --quick   both use the installed cache (scripts/test.sh)
# The tree is taken as it is, with changes not yet committed; the time is
# the last commit's. KAVREL_REPRODUCE_KEEP=1 keeps the work folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
quick=
[ "${1:-}" = --quick ] && quick=1

SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
work=$(mktemp -d "${TMPDIR:-/tmp}/kavrel-reproduce.XXXXXX")
cleanup() { [ -n "${KAVREL_REPRODUCE_KEEP:-}" ] || rm -rf "$work"; }
trap cleanup EXIT
start=$SECONDS

# Two folders of different names and depths.
trees=("$work/a/kavrel" "$work/second-build/src/kavrel-client")
shipped=(build/release-linux/shipped/kavrel-client
         build/release-win32/shipped/kavrel-client.exe build/release-win64/shipped/kavrel-seal.exe)

# Both copies first, so that both builds see the same tree.
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf "$work/tree.tar"
for tree in "${trees[@]}"; do
  mkdir -p "$tree"
  tar -xf "$work/tree.tar" -C "$tree"
done

for i in 0 1; do
  tree=${trees[$i]}
  deps=()
  if [ -z "$quick" ] && { [ "$i" = 0 ] || ! bash scripts/build-deps.sh --cached win32 win64; }; then
    deps=(env "KAVREL_DEPS_ROOT=$tree.deps")
    echo "=== build $((i + 1)): the Windows dependencies from an empty cache in $tree.deps"
    "${deps[@]}" bash "$tree/scripts/build-deps.sh" win32 win64
  fi
  echo "=== build $((i + 1)): the release in $tree"
  (cd "$tree" && "${deps[@]}" bash scripts/release.sh >"$tree.log" 2>&1) || {
    tail -n 40 "$tree.log"
    echo "reproduce: build $((i + 1)) failed" >&2
    exit 1
  }
done

# where A B: the differing member of an archive and the first differing
# bytes of the files.
where() {
  if command -v diffoscope >/dev/null; then
    diffoscope --text - "$1" "$2" | head -n 60 || true
    return
  fi
  python3 - "$1" "$2" <<'PY' || true
import sys, tarfile, zipfile
def members(path):
    if path.endswith(".zip"):
        z = zipfile.ZipFile(path)
        return {i.filename: (z.read(i) if not i.is_dir() else b"", (i.date_time, i.external_attr)) for i in z.infolist()}
    if path.endswith(".tar.gz"):
        t = tarfile.open(path)
        return {m.name: (t.extractfile(m).read() if m.isfile() else b"", (m.mtime, m.mode, m.uid, m.gid)) for m in t}
    return None
a, b = members(sys.argv[1]), members(sys.argv[2])
if a is None:
    sys.exit(0)
for name in sorted(set(a) | set(b)):
    if a.get(name) != b.get(name):
        print(f"  member {name}: " + ("only in one" if name not in a or name not in b else
              "content" if a[name][0] != b[name][0] else f"metadata {a[name][1]} vs {b[name][1]}"))
PY
  local n
  n=$(cmp -l "$1" "$2" 2>/dev/null | wc -l || true)
  echo "  $n bytes differ (sizes $(stat -c %s "$1") and $(stat -c %s "$2")); the first (offset, octal values):"
  cmp -l "$1" "$2" 2>/dev/null | head -n 10 | sed 's/^/    /' || true
}

status=0
files=("${shipped[@]}")
for f in "${trees[0]}"/build/dist/*; do files+=("build/dist/$(basename "$f")"); done
for f in "${files[@]}"; do
  a=${trees[0]}/$f b=${trees[1]}/$f
  if [ ! -f "$a" ] || [ ! -f "$b" ]; then
    echo "MISSING  $f"
    status=1
  elif cmp -s "$a" "$b"; then
    echo "same     $(sha256sum "$a" | cut -c1-64)  $f"
  else
    echo "DIFFERS  $f"
    where "$a" "$b"
    status=1
  fi
done
echo "reproduce: $((SECONDS - start)) s; $([ "$status" = 0 ] && echo "the two builds are identical" || echo "the builds differ")"
exit "$status"
