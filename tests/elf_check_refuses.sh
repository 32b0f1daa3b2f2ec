#!/bin/sh
# Shows tools/elf-check bad programs, built here, and requires that it refuses
# each with status 1 and names its problem: a dynamic program, an executable
# stack, a static PIE where a release wants a fixed address, a static program,
# a fixed-address one and one that needs more than the C library where a
# package wants a PIE that loads the C library alone, and a program of the
# other architecture (skipped without the cross compiler). Exits 77
# (skipped) without readelf.
#   elf_check_refuses.sh <source folder> <work folder>
set -u
source=$1
work=$2
fail() { echo "elf-check: $*"; exit 1; }
command -v readelf >/dev/null 2>&1 || { echo "readelf is not installed (Debian package binutils)"; exit 77; }
rm -rf "$work" && mkdir -p "$work" || fail "cannot make $work"
printf 'int main(void) { return 0; }\n' >"$work/main.c"
failures=0
# Each case: the name, the problem elf-check must name, then its arguments
# before the program, after which come the compiler and its flags.
refused() {
  name=$1 problem=$2 release=$3 compiler=$4
  shift 4
  command -v "$compiler" >/dev/null 2>&1 || { echo "skipped $name: $compiler is not installed"; return; }
  "$compiler" "$@" -o "$work/$name" "$work/main.c" || fail "test set-up: cannot build $name"
  # shellcheck disable=SC2086
  output=$(sh "$source/tools/elf-check" $release "$work/$name")
  status=$?
  if [ "$status" -ne 1 ] || ! echo "$output" | grep -qF "$problem"; then
    echo "$name: status $status, not 1 with \"$problem\": $output"
    failures=$((failures + 1))
  fi
}
refused dynamic-interp "has a program interpreter (INTERP)" "" gcc -Wl,-z,relro,-z,now
refused dynamic-needed "needs a shared library (NEEDED)" "" gcc -Wl,-z,relro,-z,now
refused executable-stack "has an executable stack" "" gcc -static -Wl,-z,relro,-z,execstack
refused static-pie "is position-independent, and a release links at a fixed address" "--release x86_64" \
  gcc -static-pie -fPIE -Wl,-z,relro,-z,now
refused static-for-package "has no program interpreter (INTERP)" "--package x86_64" \
  gcc -static-pie -fPIE -Wl,-z,relro,-z,now
refused fixed-address "is linked at a fixed address, and a package holds PIEs" "--package x86_64" \
  gcc -no-pie -fno-PIE -Wl,-z,relro,-z,now
refused more-than-libc "needs other shared libraries than the C library: libm.so.6 libc.so.6" "--package x86_64" \
  gcc -fPIE -pie -Wl,-z,relro,-z,now -Wl,--no-as-needed -lm
refused other-architecture "is not built for x86_64" "--release x86_64" aarch64-linux-gnu-gcc -static -Wl,-z,relro
refused other-architecture-pie "is not built for x86_64" "--package x86_64" aarch64-linux-gnu-gcc -fPIE -pie \
  -Wl,-z,relro,-z,now
rm -rf "$work"
[ "$failures" -eq 0 ] || fail "$failures bad programs were not refused as they must be"
echo "elf-check refused every bad program with its problem"
