#!/bin/sh
# Runs lintian on what deb_build.sh left (the .changes: the source package and
# the binary packages as uploaded, and for amd64 also those built with the
# profile that adds timers-time), showing every tag down to pedantic and
# experimental, and fails on what a sponsor refuses: an error or a warning.
# The one tag left out is newer-standards-version: it says only that this
# lintian is older than the Policy that the package follows. Then lists the
# overrides that hid a tag, with their reasons, for the log. Exits 77
# (skipped) without lintian, or when the build test was skipped.
#   deb_lintian.sh <work folder> amd64|arm64
set -u
work=$1
architecture=$2
command -v lintian >/dev/null 2>&1 || { echo "lintian is not installed (Debian package lintian)"; exit 77; }
[ -d "$work/out" ] || { echo "no $architecture package was built: its build test was skipped"; exit 77; }
status=0
for folder in "$work/out" "$work/out-profile"; do
  [ -d "$folder" ] || continue
  changes=$(ls "$folder"/timers_*_"$architecture".changes) || { echo "no .changes in $folder: the build test failed"; exit 1; }
  lintian --display-info --pedantic --display-experimental --suppress-tags newer-standards-version \
    --fail-on error,warning "$changes" || { echo "lintian found the errors or warnings above in $changes"; status=1; continue; }
  echo "lintian: no error or warning in $changes; the overrides it applied:"
  # lintian counts an overridden error it shows as a failure, so this run only lists them.
  lintian --display-info --pedantic --display-experimental --suppress-tags newer-standards-version \
    --show-overrides --fail-on none "$changes"
done
exit $status
