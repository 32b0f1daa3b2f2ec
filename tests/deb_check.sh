#!/bin/sh
# Checks the Debian package that deb_build.sh left: exactly the files it must
# hold, owned by root, with the programs executable; its control fields, with
# Built-Using naming the source package and version of the C library that the
# compiler for the architecture links; the copyright file's license, which
# must be the project's; hardened static programs of that architecture, which
# run (the arm64 ones under emulation) by their path in the unpacked package,
# never by /usr/bin, where this machine may have another program; in a git
# checkout, the changelog's date; and that the rules configure the tests
# unless told nocheck. Exits 77 (skipped) when
# the build test was skipped, or for arm64 without the emulator.
#   deb_check.sh <work folder> <source folder> amd64|arm64
set -u
work=$1
source=$2
architecture=$3
fail() { echo "package check ($architecture): $*"; exit 1; }
[ -d "$work/out" ] || { echo "no $architecture package was built: its build test was skipped"; exit 77; }
case "$architecture" in
amd64) elf=x86_64 libc=libc6-dev emulator="" ;;
arm64)
  elf=aarch64 libc=libc6-dev-arm64-cross
  emulator=$(command -v qemu-aarch64-static) ||
    { echo "qemu-aarch64-static is not installed (Debian package qemu-user-static)"; exit 77; }
  ;;
*) fail "no such architecture" ;;
esac
deb=$(ls "$work/out"/timers_*_"$architecture".deb) || fail "no package: the build test failed"

expected="./
./usr/
./usr/bin/
./usr/bin/shtime
./usr/bin/time
./usr/share/
./usr/share/doc/
./usr/share/doc/timers/
./usr/share/doc/timers/README.md.gz
./usr/share/doc/timers/changelog.gz
./usr/share/doc/timers/copyright
./usr/share/lintian/
./usr/share/lintian/overrides/
./usr/share/lintian/overrides/timers
./usr/share/man/
./usr/share/man/man1/
./usr/share/man/man1/shtime.1.gz
./usr/share/man/man1/time.1.gz"
contents=$(dpkg-deb --contents "$deb") || fail "dpkg-deb cannot read $deb"
listed=$(echo "$contents" | awk '{print $6}')
[ "$listed" = "$expected" ] || fail "the package holds, in this order:
$listed"
owners=$(echo "$contents" | awk '{print $2}' | sort -u)
[ "$owners" = root/root ] || fail "entries not owned by root/root: $owners"
modes=$(echo "$contents" | awk '$6 ~ /^\.\/usr\/bin\/./ {print $1}' | sort -u)
[ "$modes" = -rwxr-xr-x ] || fail "the programs have modes $modes, not -rwxr-xr-x"

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = timers ] || fail "Package is $(field Package)"
[ "$(field Architecture)" = "$architecture" ] || fail "Architecture is $(field Architecture)"
# The static C library is the one the cross compiler links, whose source
# package is not glibc's.
linked=$(dpkg-query --show --showformat='${source:Package} (= ${source:Version})' "$libc") ||
  fail "test set-up: $libc is not installed"
case ", $(field Built-Using), " in
*", $linked, "*) ;;
*) fail "Built-Using is \"$(field Built-Using)\", which does not name the C library linked, $linked" ;;
esac

unpacked="$work/unpacked"
rm -rf "$unpacked" && dpkg-deb --extract "$deb" "$unpacked" || fail "cannot unpack $deb"
# The license's own paragraph, the last one, without its first line.
awk '/^$/ { text = ""; next } { text = text $0 "\n" } END { printf "%s", text }' \
  "$unpacked/usr/share/doc/timers/copyright" | sed '1d; s/^ //; s/^\.$//' >"$work/license" && sed '1,4d' "$source/LICENSE" | cmp -s - "$work/license" ||
  fail "the copyright file's license is not the text of LICENSE"
[ "$(sed -n 's/^Copyright: //p' "$unpacked/usr/share/doc/timers/copyright")" = \
  "$(sed -n 's/^Copyright (c) //p' "$source/LICENSE")" ] || fail "the copyright file names other holders than LICENSE"
sh "$source/tools/elf-check" --release "$elf" "$unpacked/usr/bin/time" "$unpacked/usr/bin/shtime" ||
  fail "the packaged programs are not what a release holds"

# <expected status> <what standard error must match> <program> [argument ...]
runs() {
  status=$1 pattern=$2
  shift 2
  program=$unpacked/usr/bin/$1
  shift
  err=$(${emulator:+"$emulator"} "$program" "$@" 2>&1 >/dev/null) && got=0 || got=$?
  [ "$got" -eq "$status" ] || fail "$* under $program exited $got, not $status: $err"
  echo "$err" | grep -Eq "$pattern" || fail "$* under $program wrote: $err"
}
report='^ *[0-9]+\.[0-9]{2} real +[0-9]+\.[0-9]{2} user +[0-9]+\.[0-9]{2} sys$'
runs 0 '^real +[0-9]+\.[0-9]{2}$' time -p true
runs 127 '^nosuchprogram: No such file or directory$' time nosuchprogram
runs 0 "$report" shtime 'exit 3'

# The changelog's date, which dates every file in the package, is that of the
# commit that wrote its newest entry.
if [ "$architecture" = amd64 ] && command -v git >/dev/null 2>&1 &&
  [ "$(git -C "$source" rev-parse --show-toplevel 2>/dev/null)" = "$(cd "$source" && pwd -P)" ]; then
  committed=$(git -C "$source" log -1 --format=%ct -- debian/changelog)
  dated=$(dpkg-parsechangelog -l "$source/debian/changelog" -STimestamp)
  [ -z "$committed" ] || [ "$committed" = "$dated" ] ||
    fail "the changelog is dated $dated, but the commit that wrote it $committed"
fi

# The rules: tests configured unless told nocheck, in either way, and never the
# package's own tests inside a package build.
if [ "$architecture" = amd64 ]; then
  for case in "nocheck||-DBUILD_TESTING=OFF" "|nocheck|-DBUILD_TESTING=OFF" "||-DBUILD_TESTING=ON -DTIMERS_PACKAGE_TESTS=OFF"; do
    options=${case%%|*} rest=${case#*|} profiles=${rest%%|*} wanted=${rest#*|}
    planned=$(cd "$source" && env DEB_BUILD_OPTIONS="$options" DEB_BUILD_PROFILES="$profiles" \
      make --silent --dry-run -f debian/rules override_dh_auto_configure)
    [ "$planned" = "dh_auto_configure -- $wanted" ] ||
      fail "with DEB_BUILD_OPTIONS=$options DEB_BUILD_PROFILES=$profiles the rules configure: $planned"
  done
fi
rm -rf "$unpacked" "$work/license"
echo "checked $(basename "$deb"): its files, its fields, its programs"
