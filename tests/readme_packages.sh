#!/bin/sh
# Checks that the README's package table names exactly the Debian packages
# that the installer of the prerequisites installs: its build row the build
# list, its test row what the test list adds, so that whoever installs by
# hand gets the same packages.
#   readme_packages.sh <source folder>
cd "$1" || exit 1
status=0
# The packages a row of the table names in backticks, sorted, one per line,
# without the row's own name.
row() {
  awk -v row="$1" '/^## / { inside = ($0 == "## Set-up"); next }
                   inside && index($0, "(`" row "`)") { print }' README.md |
    grep -o '`[^`]*`' | tr -d '`' | grep -vx "$1" | sort
}
sorted() { echo "$1" | tr ' ' '\n' | sed '/^$/d' | sort; }
build=$(tools/install-prerequisites build --list) || { echo "the installer lists no build packages"; exit 1; }
test=$(tools/install-prerequisites test --list) || { echo "the installer lists no test packages"; exit 1; }
[ -n "$build" ] && [ -n "$test" ] || { echo "the installer's lists are empty"; exit 1; }
added=$(for package in $test; do echo " $build " | grep -qF " $package " || echo "$package"; done)
for list in build test; do
  if [ "$list" = build ]; then want=$(sorted "$build"); else want=$(sorted "$added"); fi
  got=$(row "$list")
  if [ "$got" != "$want" ]; then
    echo "the README's $list row names: $(echo $got); the installer's $list list holds: $(echo $want)"
    status=1
  fi
done
exit $status
