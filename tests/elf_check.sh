#!/bin/sh
# Checks that each program given is a static PIE as a hardened distribution
# ships it: no program interpreter and no shared library to load, read-only
# relocations bound at start, and a stack that is not executable.
#   elf_check.sh <program> ...
command -v readelf >/dev/null 2>&1 || { echo "readelf is not installed (Debian package binutils)"; exit 1; }
status=0
for program in "$@"; do
  headers=$(readelf --wide --file-header --program-headers "$program") || { echo "$program: not ELF"; status=1; continue; }
  dynamic=$(readelf --wide --dynamic "$program")
  problem() { echo "$program: $1"; status=1; }
  echo "$headers" | grep -q 'Type: *DYN' || problem "not position-independent (ELF type is not DYN)"
  echo "$headers" | grep -q ' INTERP ' && problem "has a program interpreter (INTERP)"
  echo "$dynamic" | grep -q '(NEEDED)' && problem "needs a shared library (NEEDED)"
  echo "$headers" | grep -q ' GNU_RELRO ' || problem "has no read-only relocations (GNU_RELRO)"
  echo "$dynamic" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' || problem "does not bind at start (BIND_NOW)"
  stack=$(echo "$headers" | grep ' GNU_STACK ')
  [ -n "$stack" ] || problem "says nothing of its stack (GNU_STACK)"
  echo "$stack" | grep -q 'RWE' && problem "has an executable stack"
done
[ "$status" -eq 0 ] && echo "static PIE, RELRO, BIND_NOW, no executable stack: $*"
exit $status
