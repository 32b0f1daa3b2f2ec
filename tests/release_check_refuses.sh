#!/bin/sh
# Configures a release build with one wrong setting at a time, each in a
# folder of its own, and requires that each configure is refused and names
# the setting: a static PIE, a Debug build, release compiler flags of its own,
# and linker flags; and that the refusal removes an earlier run's archive and
# SHA256SUMS.
#   release_check_refuses.sh <source folder> <work folder>
set -u
source=$1
work=$2
fail() { echo "release check: $*"; exit 1; }
rm -rf "$work" && mkdir -p "$work" || fail "cannot make $work"
failures=0
archive=timers-$(sed -n 's/^project(timers VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")-x86_64-linux.tar.gz
# Each case: a folder name, the text the refusal must hold, the setting. The
# archive and SHA256SUMS of an earlier run must not outlast the refusal.
refused() {
  name=$1 named=$2 setting=$3
  mkdir -p "$work/$name/dist" && touch "$work/$name/dist/$archive" "$work/$name/dist/SHA256SUMS" ||
    fail "cannot make $work/$name/dist"
  output=$(cd "$source" && cmake --preset dist -B "$work/$name" -DTIMERS_DIST_DIR="$work/$name/dist" "$setting" 2>&1)
  status=$?
  if [ "$status" -eq 0 ] || ! echo "$output" | grep -qF "$named"; then
    echo "$setting: configure exited $status without naming $named:"
    echo "$output" | tail -n 5
    failures=$((failures + 1))
  fi
  if [ -e "$work/$name/dist/$archive" ] || [ -e "$work/$name/dist/SHA256SUMS" ]; then
    echo "$setting: the refused configure left $(ls "$work/$name/dist") of an earlier run"
    failures=$((failures + 1))
  fi
}
refused static-pie "TIMERS_STATIC_PIE=OFF" -DTIMERS_STATIC_PIE=ON
refused debug 'the build type must be Release, not "Debug"' -DCMAKE_BUILD_TYPE=Debug
refused release-flags 'CMAKE_CXX_FLAGS_RELEASE must be' -DCMAKE_CXX_FLAGS_RELEASE=-O2
refused linker-flags 'CMAKE_EXE_LINKER_FLAGS must be empty' -DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,execstack
rm -rf "$work"
[ "$failures" -eq 0 ] || fail "$failures of the wrong settings were not refused cleanly"
echo "every wrong release setting was refused on its own"
