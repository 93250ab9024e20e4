#!/bin/sh
# Makes real bsdiff 4 patches with the host's bsdiff tool, for the applier's
# tests on every target (the win32 tests cannot run a Linux bsdiff under Wine).
# Usage: make_fixtures.sh BSDIFF OUTDIR
# Each pair NAME gives OUTDIR/NAME.old, NAME.new and NAME.patch.
set -eu
bsdiff=$1
out=$2
mkdir -p "$out"
cd "$out"

pair() {
  "$bsdiff" "$1.old" "$1.new" "$1.patch.tmp"
  mv "$1.patch.tmp" "$1.patch"
}

# Two builds of one program that differ in places.
cp /usr/bin/ls ls-dir.old
cp /usr/bin/dir ls-dir.new
pair ls-dir

# Two related programs built from one source tree.
cp /usr/bin/cp cp-mv.old
cp /usr/bin/mv cp-mv.new
pair cp-mv

# Blocks moved around, cut out and inserted: the control triples seek back
# and forth through the old file.
cp /usr/bin/ls edited.old
{
  dd if=/usr/bin/ls bs=1000 skip=60 count=30 2>/dev/null
  dd if=/usr/bin/ls bs=1000 count=30 2>/dev/null
  dd if=/usr/bin/cp bs=1000 skip=5 count=7 2>/dev/null
  printf 'inserted text between blocks\n'
  dd if=/usr/bin/ls bs=1000 skip=100 2>/dev/null
} >edited.new
pair edited

# Almost nothing to reuse: the new content comes from the extra block.
printf 'x' >tiny-old.old
cp /usr/bin/true tiny-old.new
pair tiny-old

# Almost everything dropped.
cp /usr/bin/ls tiny-new.old
printf 'y' >tiny-new.new
pair tiny-new
