#!/bin/sh
# Checks that every C and C++ source keeps the layout of .clang-format.
#   format.sh <source folder>
# Exits 77 (the test is skipped) where clang-format is not installed.
cd "$1" || exit 1
command -v clang-format >/dev/null 2>&1 || { echo "clang-format is not installed"; exit 77; }
find common time shtime tests bench -name '*.cpp' -o -name '*.h' -o -name '*.c' |
  sort | xargs clang-format --dry-run -Werror
