#!/bin/sh
# Runs the unpacked aarch64 programs of the release archive under the emulator
# qemu-aarch64-static, named on the command line (nothing is registered with
# the kernel), against this machine's own commands, and checks that each case
# ends as it ends with the x86-64 programs of this build: the same exit
# status, the same standard output, and the same standard error once every
# figure is masked, since under emulation the figures are the emulator's.
# Both are run as bin/time and bin/shtime, so that their messages name them
# alike. Not run here: an aarch64 command started by the emulated timer (this
# machine's kernel cannot run it) and shtime without a shell (the emulator
# creates the shell's process as a plain fork, so the reason why none started
# never reaches shtime). Exits 77 (skipped) without the emulator or when the
# build test was skipped.
#   archive_emulated.sh <work folder> <x86-64 time> <x86-64 shtime>
set -u
work=$1
fail() { echo "emulated aarch64 programs: $*"; exit 1; }
emulator=$(command -v qemu-aarch64-static) ||
  { echo "qemu-aarch64-static is not installed (Debian package qemu-user-static)"; exit 77; }
[ -d "$work" ] || { echo "no aarch64 archive was built: its build test was skipped"; exit 77; }
archive=$(cd "$work/dist" && ls timers-*-aarch64-linux.tar.gz) || fail "no archive: the build test failed"
# A folder of this test's own: the archive's other tests run beside it.
own="$work/emulated-check"
emulated="$own/emulated"
reference="$own/reference"
rm -rf "$own" && mkdir -p "$emulated" "$reference/bin" || fail "cannot make the folders"
tar --extract --gzip --file "$work/dist/$archive" --directory "$emulated" --strip-components=1 || fail "cannot unpack"
cp "$2" "$3" "$reference/bin/" || fail "cannot copy this build's programs"

# Runs one case in a folder: <folder> <command ...>; prints the exit status,
# standard output and the masked standard error.
outcome() {
  folder=$1
  shift
  (cd "$folder" && "$@" >"$own/out" 2>"$own/err"; echo "status $?")
  echo "out:"
  cat "$own/out"
  echo "err:"
  sed -E 's/[0-9]+(\.[0-9]+)?/N/g; s/ +/ /g' "$own/err"
}

failures=0
count=0
# Each case: the program and its arguments.
check() {
  count=$((count + 1))
  want=$(outcome "$reference" "$@")
  got=$(outcome "$emulated" "$emulator" "$@")
  if [ "$got" != "$want" ]; then
    echo "case: $*"
    echo "x86-64 programs:"; echo "$want" | sed 's/^/  /'
    echo "aarch64 programs under emulation:"; echo "$got" | sed 's/^/  /'
    failures=$((failures + 1))
  fi
}
check bin/time true
check bin/time -p true
check bin/time -l true
check bin/time -lp -- printf '%s\n' one two
check bin/time -- sh -c 'exit 7'
check bin/time nosuchprogram
check bin/time -x true
check bin/time -- sh -c 'kill -9 $$'
check bin/time
check bin/shtime 'echo out; exit 3'
check bin/shtime -p 'echo one;' echo two
check bin/shtime -l false
check bin/shtime 'kill -9 $$'
check bin/shtime -x true
rm -rf "$own"
[ "$failures" -eq 0 ] || fail "$failures of $count cases differ from the x86-64 programs"
echo "the emulated aarch64 programs of $archive end all $count cases as the x86-64 programs do"
