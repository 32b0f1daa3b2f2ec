#!/bin/sh
# Checks the release archive that archive_build.sh left: its checksum, exactly
# the files it must hold with owner and group 0 and one time stamp, stripped
# hardened static programs for the architecture, and manual pages that render
# without warnings. Exits 77 (skipped) when the build test was skipped.
#   archive_check.sh <work folder> <source folder> x86_64|aarch64
set -u
work=$1
source=$2
architecture=$3
fail() { echo "archive check ($architecture): $*"; exit 1; }
[ -d "$work" ] || { echo "no $architecture archive was built: its build test was skipped"; exit 77; }
cd "$work/dist" || fail "no archive: the build test failed"
sha256sum -c SHA256SUMS || fail "SHA256SUMS does not verify"
archive=$(ls timers-*-"$architecture"-linux.tar.gz) || fail "no $architecture archive"
[ "$(awk '{print $2}' SHA256SUMS)" = "$archive" ] || fail "SHA256SUMS does not name exactly $archive"
top=${archive%.tar.gz}

expected="$top/
$top/CHANGELOG.md
$top/LICENSE
$top/README.md
$top/bin/
$top/bin/shtime
$top/bin/time
$top/share/
$top/share/man/
$top/share/man/man1/
$top/share/man/man1/shtime.1
$top/share/man/man1/time.1"
listed=$(tar --list --gzip --file "$archive")
[ "$listed" = "$expected" ] || fail "the archive holds, in this order:
$listed"
owners=$(tar --list --verbose --numeric-owner --gzip --file "$archive" | awk '{print $2}' | sort -u)
[ "$owners" = 0/0 ] || fail "entries with owner/group other than 0/0: $owners"
stamps=$(tar --list --verbose --full-time --gzip --file "$archive" | awk '{print $4, $5}' | sort -u | wc -l)
[ "$stamps" -eq 1 ] || fail "the entries carry $stamps different time stamps"
# The gzip header: no file name flag and a zero time stamp.
header=$(head -c 8 "$archive" | od -An -tx1 | tr -d ' \n')
[ "$header" = 1f8b080000000000 ] || fail "the gzip header carries a name or a time stamp: $header"

# Unpacked into a folder of this test's own: the archive's other tests run beside it.
unpacked="$work/contents-check"
rm -rf "$unpacked" && mkdir "$unpacked" && tar --extract --gzip --file "$archive" --directory "$unpacked" ||
  fail "cannot unpack"
cd "$unpacked/$top" || fail "no top folder $top"
for pair in CHANGELOG.md:CHANGELOG.md LICENSE:LICENSE README.md:README.md share/man/man1/time.1:man/time.1 \
            share/man/man1/shtime.1:man/shtime.1; do
  cmp "${pair%%:*}" "$source/${pair#*:}" || fail "${pair%%:*} is not the source's ${pair#*:}"
done
for program in bin/time bin/shtime; do
  [ -x "$program" ] || fail "$program is not executable"
  readelf --wide --section-headers "$program" | grep -q '\.symtab' && fail "$program is not stripped"
done
sh "$source/tools/elf-check" --release "$architecture" bin/time bin/shtime || fail "the packed programs are not hardened"
if command -v groff >/dev/null 2>&1; then
  sh "$source/tests/manual_pages.sh" "$work/manual-pages" share/man/man1/time.1 share/man/man1/shtime.1 ||
    fail "the packed manual pages render with warnings"
else
  echo "groff is not installed (Debian package groff-base): the packed pages were not rendered"
fi
echo "$archive holds what it must, checksum verified"
