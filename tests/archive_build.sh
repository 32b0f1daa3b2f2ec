#!/bin/sh
# Builds a release archive twice with its workflow preset, from two copies of
# the sources in two different folders (one with a blank in its path), at
# different moments, with different umasks and time zones; the second build
# with hostile compiler flags in the environment, after a configure with other
# settings that must be refused. Checks that the two archives are the same
# bytes, and that a run that fails afterwards leaves neither archive nor
# SHA256SUMS. Leaves the first build's output in <work>/dist for the checks
# that follow. Exits 77 (skipped) where the preset's compiler is missing.
#   archive_build.sh <source folder> <work folder> dist|dist-aarch64
set -u
source=$1
work=$2
preset=$3
fail() { echo "archive build ($preset): $*"; exit 1; }
case "$preset" in
dist) architecture=x86_64 compiler=g++ package=g++ ;;
dist-aarch64) architecture=aarch64 compiler=aarch64-linux-gnu-g++ package=g++-aarch64-linux-gnu ;;
*) fail "no such release preset" ;;
esac
command -v "$compiler" >/dev/null 2>&1 ||
  { echo "$compiler is not installed, so the $architecture archive is not built: install the Debian package $package"; exit 77; }
name=timers-$(sed -n 's/^project(timers VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")-$architecture-linux.tar.gz

# Copies the sources alone: in a git checkout what git tracks, as the working
# tree has it, with the git data that the time stamp comes from; elsewhere the
# tree without any CMake build folder, whatever it is called.
copy_sources() {
  if [ "$(git -C "$1" rev-parse --show-toplevel 2>/dev/null)" = "$(cd "$1" && pwd -P)" ]; then
    git -C "$1" ls-files -z | (cd "$1" && tar --create --null --files-from=- --ignore-failed-read .git)
  else
    (cd "$1" && find . -name CMakeCache.txt | sed 's|/CMakeCache.txt$||' >"$work/excluded" &&
      tar --create --exclude-from="$work/excluded" .)
  fi | (cd "$2" && tar --extract)
}

rm -rf "$work"
mkdir -p "$work/a/timers" "$work/b/elsewhere with space" || fail "cannot make $work"
for copy in "$work/a/timers" "$work/b/elsewhere with space"; do
  copy_sources "$source" "$copy" || fail "cannot copy the sources into $copy"
done
[ -z "$(find "$work/a/timers" -name CMakeCache.txt)" ] || fail "the copy of the sources holds a build folder"

# Runs the workflow in a copy: <copy> <umask> <time zone> [environment ...]
build() {
  copy=$1 mask=$2 zone=$3
  shift 3
  (cd "$copy" && umask "$mask" && env TZ="$zone" "$@" cmake --workflow --preset "$preset" >build.log 2>&1)
}
build "$work/a/timers" 022 UTC ||
  { tail -n 20 "$work/a/timers/build.log"; fail "cmake --workflow --preset $preset failed"; }
sleep 1
second="$work/b/elsewhere with space"
(cd "$second" && cmake --preset "$preset" -DTIMERS_STATIC_PIE=ON -DCMAKE_CXX_FLAGS=-O0 >refused.log 2>&1) &&
  fail "a release build configured as static PIE with its own flags was not refused"
grep -q "A release build (TIMERS_RELEASE)" "$second/refused.log" ||
  { cat "$second/refused.log"; fail "the refused configure did not say why"; }
build "$second" 077 America/New_York CFLAGS=-O0 CXXFLAGS="-O0 -march=native -fno-stack-protector" \
  LDFLAGS=-Wl,-z,execstack ||
  { tail -n 20 "$second/build.log"; fail "cmake --workflow --preset $preset failed after a refused configure"; }

first_dist="$work/a/timers/build/dist"
second_dist="$second/build/dist"
[ -f "$first_dist/$name" ] || fail "no archive $name was written"
cmp "$first_dist/$name" "$second_dist/$name" || fail "the two builds of $name differ"
cmp "$first_dist/SHA256SUMS" "$second_dist/SHA256SUMS" || fail "the two SHA256SUMS differ"
cp -R "$first_dist" "$work/dist" || fail "cannot keep the archive"

# A run that fails leaves nothing that could pass for its result.
build "$second" 022 UTC SOURCE_DATE_EPOCH=not-a-number && fail "a run with a bad SOURCE_DATE_EPOCH succeeded"
[ ! -e "$second_dist/$name" ] && [ ! -e "$second_dist/SHA256SUMS" ] ||
  fail "a failed run left $(ls "$second_dist") in build/dist"
rm -rf "$work/a" "$work/b" "$work/excluded"
echo "built $name twice, in two folders: the same $(wc -c <"$work/dist/$name") bytes"
