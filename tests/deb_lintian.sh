#!/bin/sh
# Runs lintian on what deb_build.sh left (the .changes: the source package and
# the binary packages), at every severity down to pedantic, and fails on any
# tag; then lists the overrides that hid a tag, with their reasons, for the
# log. Exits 77 (skipped) without lintian, or when the build test was skipped.
#   deb_lintian.sh <work folder> amd64|arm64
set -u
work=$1
architecture=$2
command -v lintian >/dev/null 2>&1 || { echo "lintian is not installed (Debian package lintian)"; exit 77; }
[ -d "$work/out" ] || { echo "no $architecture package was built: its build test was skipped"; exit 77; }
changes=$(ls "$work/out"/timers_*_"$architecture".changes) || { echo "no .changes: the build test failed"; exit 1; }
lintian --display-info --pedantic --display-experimental \
  --fail-on error,warning,info,pedantic,experimental "$changes" ||
  { echo "lintian found the tags above in $changes"; exit 1; }
echo "lintian: no tag in $(basename "$changes"); the overrides it applied:"
# lintian counts an overridden error it shows as a failure, so this run only lists them.
lintian --display-info --pedantic --display-experimental --show-overrides --fail-on none "$changes"
