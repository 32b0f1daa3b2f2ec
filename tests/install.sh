#!/bin/sh
# Installs the build into a temporary prefix, runs the installed programs,
# and uninstalls them with the list that the install leaves in the build.
#   install.sh <build folder>
set -u
build=$1
prefix=$(mktemp -d /tmp/timer-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install test: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install failed"
for file in bin/time bin/shtime share/man/man1/time.1 share/man/man1/shtime.1; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
[ -x "$prefix/bin/time" ] && [ -x "$prefix/bin/shtime" ] || fail "the programs are not executable"
for file in README.md LICENSE; do
  [ ! -e "$prefix/$file" ] || fail "$file is installed into the prefix itself; only the release archive holds it"
done

err=$("$prefix/bin/time" -p -- sh -c 'echo out; exit 3' 2>&1 >/dev/null); status=$?
[ "$status" -eq 3 ] || fail "installed time exited $status, not the command's 3"
echo "$err" | grep -qx 'real  *[0-9]*\.[0-9][0-9]' || fail "installed time wrote no report: $err"

out=$("$prefix/bin/shtime" 'echo out; exit 3' 2>/dev/null); status=$?
[ "$status" -eq 0 ] || fail "installed shtime exited $status, not 0"
[ "$out" = out ] || fail "installed shtime lost the command's output: $out"
# Uninstalling as the README says removes every file that was installed.
xargs -d '\n' rm -f -- <"$build/install_manifest.txt" || fail "removing what install_manifest.txt lists failed"
left=$(find "$prefix" -type f)
[ -z "$left" ] || fail "uninstalling left $left"
echo "installed and ran time and shtime under $prefix, and uninstalled them"
