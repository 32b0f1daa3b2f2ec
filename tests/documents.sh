#!/bin/sh
# Checks the README and the developers' guide as a reader meets them: no line
# of prose runs past 80 columns (code blocks, indented, and table rows may),
# and every link to another file of the project leads to one.
#   documents.sh <source folder>
cd "$1" || exit 1
status=0
for document in README.md HACKING.md; do
  [ -f "$document" ] || { echo "$document is missing"; status=1; continue; }
  wide=$(awk '/^    / || /^\|/ { next }
              length($0) > 80 { printf "%s:%d: %d columns\n", FILENAME, FNR, length($0) }' "$document")
  [ -z "$wide" ] || { echo "$wide"; status=1; }
  for target in $(grep -o '](\([^)#:]*\))' "$document" | sed 's/^](//; s/)$//' | sort -u); do
    [ -e "$target" ] || { echo "$document links to $target, which does not exist"; status=1; }
  done
done
exit $status
