#!/bin/sh
# Checks that each program given is linked as a hardened distribution ships a
# static program: no program interpreter and no shared library to load,
# read-only relocations, a stack that is not executable, and, when it is a
# static PIE, relocations bound at start.
#   elf_check.sh <program> ...
command -v readelf >/dev/null 2>&1 || { echo "readelf is not installed (Debian package binutils)"; exit 1; }
status=0
for program in "$@"; do
  headers=$(readelf --wide --file-header --program-headers "$program") || { echo "$program: not ELF"; status=1; continue; }
  dynamic=$(readelf --wide --dynamic "$program")
  bad=0
  problem() { echo "$program: $1"; bad=1; status=1; }
  echo "$headers" | grep -q ' INTERP ' && problem "has a program interpreter (INTERP)"
  echo "$dynamic" | grep -q '(NEEDED)' && problem "needs a shared library (NEEDED)"
  echo "$headers" | grep -q ' GNU_RELRO ' || problem "has no read-only relocations (GNU_RELRO)"
  if echo "$headers" | grep -q 'Type: *DYN'; then
    echo "$dynamic" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' || problem "does not bind at start (BIND_NOW)"
    kind="static PIE with BIND_NOW"
  else
    echo "$headers" | grep -q 'Type: *EXEC' || problem "is neither a fixed-address nor a position-independent program"
    kind="fixed-address static"
  fi
  stack=$(echo "$headers" | grep ' GNU_STACK ')
  [ -n "$stack" ] || problem "says nothing of its stack (GNU_STACK)"
  echo "$stack" | grep -q 'RWE' && problem "has an executable stack"
  [ "$bad" -eq 1 ] || echo "$program: $kind, RELRO, no interpreter, no shared library, no executable stack"
done
exit $status
