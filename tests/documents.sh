#!/bin/sh
# Checks the documents as a reader meets them: in the README, the developers'
# guide and the changelog, no line of prose runs past 80 columns (code
# blocks, indented, and table rows may), and every link to another file of
# the project leads to one; and every document that names the project's
# version names the one it is built as: the manual pages' footers, the
# changelog's newest section and the Debian changelog's newest entry.
#   documents.sh <source folder> <the project's version>
cd "$1" || exit 1
version=$2
status=0
for page in man/time.1 man/shtime.1; do
  grep -q "^\.TH [A-Z]* 1 [0-9-]* \"timers $version\" " "$page" ||
    { echo "$page: its footer does not name timers $version: $(grep '^\.TH' "$page")"; status=1; }
done
newest=$(sed -n 's/^## \([0-9][0-9.]*\)\( .*\)\{0,1\}$/\1/p' CHANGELOG.md | head -n 1)
[ "$newest" = "$version" ] || { echo "CHANGELOG.md's newest section is ${newest:-none}, not $version"; status=1; }
debian=$(sed -n '1s/^timers (\([^)]*\)).*/\1/p' debian/changelog)
[ "$debian" = "$version" ] || { echo "debian/changelog's newest entry is $debian, not $version"; status=1; }
for document in README.md HACKING.md CHANGELOG.md; do
  [ -f "$document" ] || { echo "$document is missing"; status=1; continue; }
  wide=$(awk '/^    / || /^\|/ { next }
              length($0) > 80 { printf "%s:%d: %d columns\n", FILENAME, FNR, length($0) }' "$document")
  [ -z "$wide" ] || { echo "$wide"; status=1; }
  for target in $(grep -o '](\([^)#:]*\))' "$document" | sed 's/^](//; s/)$//' | sort -u); do
    [ -e "$target" ] || { echo "$document links to $target, which does not exist"; status=1; }
  done
done
exit $status
