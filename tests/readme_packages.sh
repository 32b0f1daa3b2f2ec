#!/bin/sh
# Checks that the README's set-up section names every Debian package that the
# installer of the prerequisites installs, so that whoever installs by hand
# gets the same list.
#   readme_packages.sh <source folder>
cd "$1" || exit 1
section=$(awk '/^## / { inside = ($0 == "## Set-up"); next } inside' README.md)
status=0
for package in $(tools/install-prerequisites test --list); do
  echo "$section" | grep -qF "\`$package\`" || { echo "README's set-up does not name the package $package"; status=1; }
done
exit $status
