#!/bin/sh
# Checks that each manual page given renders without a single groff warning,
# on groff's default device and on a terminal 80 columns wide (as man lays a
# page out there: a line length of 78), and that no line of the terminal's
# rendering is wider than those 80 columns. Exits 77 (the test is skipped)
# where groff is not installed. Writes only in the work folder.
#   manual_pages.sh <work folder> <page> ...
work=$1
shift
mkdir -p "$work" || exit 1
command -v groff >/dev/null 2>&1 || { echo "groff is not installed"; exit 77; }
status=0
for page in "$@"; do
  warnings=$(groff -t -ww -z -man "$page" 2>&1) || status=1
  # Plain text on the terminal device: no escape sequences, no overstriking.
  terminal=$(groff -t -ww -man -Tutf8 -rLL=78n -P-cbou "$page" 2>"$work/warnings") || status=1
  warnings="$warnings$(cat "$work/warnings")"
  if [ -n "$warnings" ]; then
    printf '%s:\n%s\n' "$page" "$warnings"
    status=1
  fi
  wide=$(echo "$terminal" | LC_ALL=C.UTF-8 grep -nE '^.{81}')
  if [ -n "$wide" ]; then
    printf '%s: lines wider than 80 columns on a terminal:\n%s\n' "$page" "$wide"
    status=1
  fi
done
exit $status
