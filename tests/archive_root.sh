#!/bin/sh
# Unpacks the release archive into an empty folder and runs the programs with
# that folder as the root directory, so that nothing of this machine's C
# library, locale files or shell is there. The aarch64 programs run there
# under a copy of the emulator qemu-aarch64-static, named on the command line;
# of them only time with a missing command is run: a command they start
# would be an aarch64 program, which this machine's kernel cannot run, and
# the emulator creates the shell's process as a plain fork, so the reason why
# no shell started never reaches shtime. Exits 77 (skipped) unless run as
# root, when the build test was skipped, or without the emulator.
#   archive_root.sh <work folder> x86_64|aarch64
set -u
work=$1
architecture=$2
fail() { echo "empty root ($architecture): $*"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "not run as root, so there is no chroot into an empty root"; exit 77; }
[ -d "$work" ] || { echo "no $architecture archive was built: its build test was skipped"; exit 77; }
archive=$(cd "$work/dist" && ls timers-*-"$architecture"-linux.tar.gz) || fail "no archive: the build test failed"
emulator=""
if [ "$architecture" = aarch64 ]; then
  emulator=$(command -v qemu-aarch64-static) ||
    { echo "qemu-aarch64-static is not installed (Debian package qemu-user-static)"; exit 77; }
fi
# A folder of this test's own: the archive's other tests run beside it.
own="$work/root-check"
root="$own/root"
rm -rf "$own" && mkdir -p "$root" || fail "cannot make $root"
tar --extract --gzip --file "$work/dist/$archive" --directory "$root" --strip-components=1 || fail "cannot unpack"
[ ! -e "$root/bin/sh" ] || fail "the root has a shell"
[ -z "$emulator" ] || cp "$emulator" "$root/emulator" || fail "cannot copy the emulator"

# Runs one of the programs in the root; sets out, err and status.
in_root() {
  program=$1
  shift
  if [ -n "$emulator" ]; then
    set -- /emulator "$program" "$@"
  else
    set -- "$program" "$@"
  fi
  out=$(chroot "$root" "$@" 2>"$own/err") && status=0 || status=$?
  err=$(cat "$own/err")
}
report='^ *[0-9]+\.[0-9]{2} real +[0-9]+\.[0-9]{2} user +[0-9]+\.[0-9]{2} sys$'

in_root /bin/time nosuchprogram
[ "$status" -eq 127 ] || fail "time nosuchprogram exited $status, not 127: $err"
[ "$(echo "$err" | head -n 1)" = "nosuchprogram: No such file or directory" ] || fail "time nosuchprogram wrote: $err"
echo "$err" | sed -n 2p | grep -Eq "$report" || fail "time nosuchprogram wrote no report: $err"
[ -z "$out" ] || fail "time wrote standard output: $out"

if [ -z "$emulator" ]; then
  in_root /bin/time -l /bin/time
  [ "$status" -eq 0 ] || fail "time -l time exited $status: $err"
  [ -z "$out" ] || fail "time wrote standard output: $out"
  echo "$err" | head -n 1 | grep -Eq "$report" || fail "time -l time wrote no report: $err"
  [ "$(echo "$err" | wc -l)" -eq 15 ] || fail "time -l time did not write fourteen rows: $err"

  in_root /bin/shtime 'exit 3'
  [ "$status" -eq 1 ] || fail "shtime 'exit 3' without a shell exited $status, not 1: $err"
  [ "$(echo "$err" | head -n 1)" = "shtime: cannot start /bin/sh: No such file or directory" ] ||
    fail "shtime 'exit 3' without a shell wrote: $err"
  echo "$err" | sed -n 2p | grep -Eq "$report" || fail "shtime without a shell wrote no report: $err"
fi
rm -rf "$own"
echo "the $architecture programs ran in an empty root"
