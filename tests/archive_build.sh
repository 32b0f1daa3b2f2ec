#!/bin/sh
# Builds the release archive twice, from two copies of the source in two
# different folders (one with a blank in its path), at different moments, with
# different umasks and time zones, and checks that the two archives are the
# same bytes. Leaves the first build's output in <work>/dist for the checks
# that follow.
#   archive_build.sh <source folder> <work folder>
set -u
source=$1
work=$2
fail() { echo "archive build: $*"; exit 1; }

rm -rf "$work"
mkdir -p "$work/a/timers" "$work/b/elsewhere with space" || fail "cannot make $work"
for copy in "$work/a/timers" "$work/b/elsewhere with space"; do
  # The working tree as it is, with its git data for the commit's time stamp.
  (cd "$source" && tar --create --exclude=./build .) | (cd "$copy" && tar --extract) ||
    fail "cannot copy the source into $copy"
done
build() {
  (cd "$1" && umask "$2" && TZ=$3 cmake --workflow --preset dist >build.log 2>&1) ||
    { tail -n 20 "$1/build.log"; fail "cmake --workflow --preset dist failed in $1"; }
}
build "$work/a/timers" 022 UTC
sleep 1
build "$work/b/elsewhere with space" 077 America/New_York

name=$(cd "$work/a/timers/build/dist" && ls timers-*-x86_64-linux.tar.gz) || fail "no archive was written"
first="$work/a/timers/build/dist/$name"
second="$work/b/elsewhere with space/build/dist/$name"
cmp "$first" "$second" || fail "the two builds of $name differ"
cmp "$work/a/timers/build/dist/SHA256SUMS" "$work/b/elsewhere with space/build/dist/SHA256SUMS" ||
  fail "the two SHA256SUMS differ"
cp -R "$work/a/timers/build/dist" "$work/dist" || fail "cannot keep the archive"
rm -rf "$work/a" "$work/b"
echo "built $name twice, in two folders: the same $(wc -c <"$work/dist/$name") bytes"
