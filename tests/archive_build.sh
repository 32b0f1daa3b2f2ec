#!/bin/sh
# Builds a release archive twice with its workflow preset, from two copies of
# the sources in two different folders (one with a blank in its path), at
# different moments, with different umasks and time zones; the second build
# with hostile compiler flags in the environment, after a configure with other
# settings that must be refused. Checks that the two archives are the same
# bytes, and that a run that fails afterwards leaves neither archive nor
# SHA256SUMS: a workflow, and for x86-64 also a packing on its own whose time
# stamp, tar or release check fails. For aarch64, checks that both
# architectures packed into one folder share one SHA256SUMS. Leaves the first
# build's output in <work>/dist for the checks that follow. Exits 77 (skipped)
# where the preset's compiler is missing.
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

. "$(dirname "$0")/copy_sources.sh"

rm -rf "$work"
mkdir -p "$work/a/timers" "$work/b/elsewhere with space" || fail "cannot make $work"
for copy in "$work/a/timers" "$work/b/elsewhere with space"; do
  copy_sources "$source" "$copy" "$work/excluded" || fail "cannot copy the sources into $copy"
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

# A run that fails leaves nothing that could pass for its result: neither a
# workflow nor a packing run on its own in the built folder, whichever step
# fails. Each failure follows a packing that succeeded.
# left_nothing <what failed> <what it must have said>
left_nothing() {
  [ ! -e "$second_dist/$name" ] && [ ! -e "$second_dist/SHA256SUMS" ] ||
    fail "$1 left $(ls "$second_dist") in build/dist"
  grep -q "$2" "$second/failed.log" || { tail -n 20 "$second/failed.log"; fail "$1 did not say \"$2\""; }
}
pack() { cmake --build "$second/build/$preset-build" --target dist >"$second/$1" 2>&1; }
build "$second" 022 UTC SOURCE_DATE_EPOCH=not-a-number && fail "a run with a bad SOURCE_DATE_EPOCH succeeded"
cp "$second/build.log" "$second/failed.log"
left_nothing "a workflow with a bad SOURCE_DATE_EPOCH" "SOURCE_DATE_EPOCH must be whole seconds"
if [ "$preset" = dist ]; then
  pack packed.log || fail "packing again in the built folder failed"
  SOURCE_DATE_EPOCH=not-a-number pack failed.log && fail "packing with a bad SOURCE_DATE_EPOCH succeeded"
  left_nothing "packing with a bad SOURCE_DATE_EPOCH" "SOURCE_DATE_EPOCH must be whole seconds"

  # A tar that writes something and fails: gzip, after it, succeeds.
  mkdir "$work/failing-tar" &&
    printf '#!/bin/sh\necho part of an archive\nexit 2\n' >"$work/failing-tar/tar" &&
    chmod +x "$work/failing-tar/tar" || fail "test set-up: cannot make a failing tar"
  pack packed.log || fail "packing again in the built folder failed"
  PATH="$work/failing-tar:$PATH" pack failed.log && fail "packing with a failing tar succeeded"
  left_nothing "packing with a failing tar" "packing with tar and gzip failed (2;0)"

  # The staged programs checked as another architecture's release.
  pack packed.log || fail "packing again in the built folder failed"
  cmake -DBUILD_DIR="$second/build/$preset-build" -DSOURCE_DIR="$second" -DDIST_DIR="$second_dist" \
    -DNAME="${name%.tar.gz}" -DARCH=aarch64 -P "$source/cmake/dist.cmake" >"$second/failed.log" 2>&1 &&
    fail "packing x86-64 programs as an aarch64 release succeeded"
  left_nothing "packing programs that the release check refuses" "is not built for aarch64"
else
  # Both architectures packed into one build/dist share one SHA256SUMS, which
  # names both archives, whichever was packed last.
  native=$(echo "$name" | sed "s/-$architecture-linux/-x86_64-linux/")
  for last in "$preset" dist "$preset"; do
    (cd "$second" && cmake --workflow --preset "$last" >last.log 2>&1) ||
      { tail -n 20 "$second/last.log"; fail "cmake --workflow --preset $last failed beside the other"; }
    [ "$last" = dist ] || [ -e "$second_dist/$native" ] || continue
    [ "$(sed 's/^[0-9a-f]\{64\}  //' "$second_dist/SHA256SUMS" | tr '\n' ' ')" = "$name $native " ] ||
      fail "packed $last last, SHA256SUMS does not name both archives: $(cat "$second_dist/SHA256SUMS")"
    (cd "$second_dist" && sha256sum --quiet -c SHA256SUMS) || fail "packed $last last, SHA256SUMS does not check"
  done
fi
rm -rf "$work/a" "$work/b" "$work/excluded" "$work/failing-tar"
echo "built $name twice, in two folders: the same $(wc -c <"$work/dist/$name") bytes"
