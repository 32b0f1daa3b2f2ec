#!/bin/sh
# Checks that each manual page given renders without a single groff warning.
# Exits 77 (the test is skipped) where groff is not installed.
command -v groff >/dev/null 2>&1 || { echo "groff is not installed"; exit 77; }
status=0
for page in "$@"; do
  warnings=$(groff -t -ww -z -man "$page" 2>&1) || status=1
  if [ -n "$warnings" ]; then
    printf '%s:\n%s\n' "$page" "$warnings"
    status=1
  fi
done
exit $status
