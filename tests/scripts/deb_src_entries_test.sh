#!/usr/bin/env bash
# scripts/deb-src-entries.sh on a sample apt configuration (deb-src-entries/):
# plain deb822 stanzas, one with shell and xargs quoting characters in its
# fields, one with an inline Signed-By key block and folded fields, and
# one-line entries. The output must be exactly the expected entries, and apt
# itself must read it back as the expected source indexes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
data=$here/deb-src-entries
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

CODENAME=bookworm APT_ETC=$data/etc bash "$here/../../scripts/deb-src-entries.sh" >"$work/out"
diff -u "$data/expected.sources" "$work/out"

# Nothing to derive from: no entries and no failure.
mkdir -p "$work/empty/sources.list.d"
[ -z "$(CODENAME=bookworm APT_ETC=$work/empty bash "$here/../../scripts/deb-src-entries.sh")" ]

if command -v apt-get >/dev/null; then
  mkdir -p "$work/parts" "$work/lists/partial"
  cp "$work/out" "$work/parts/kavrel-deb-src.sources"
  # shellcheck disable=SC2016 # apt's own format
  apt-get -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/parts" \
    -o Dir::State::Lists="$work/lists" indextargets --no-release-info --format '$(URI)' |
    sort >"$work/targets"
  diff -u "$data/expected-targets" "$work/targets"
else
  echo "apt-get not found: the entries were not read back by apt"
fi
echo "deb-src entries as expected"
