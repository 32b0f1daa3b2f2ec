# Sourced by the tests that build from copies of the sources.
# copy_sources <source folder> <target folder> <scratch file>
# Copies the sources alone: in a git checkout what git tracks, as the working
# tree has it, with the git data that the time stamp comes from; elsewhere the
# tree without any CMake build folder, whatever it is called.
copy_sources() {
  if [ "$(git -C "$1" rev-parse --show-toplevel 2>/dev/null)" = "$(cd "$1" && pwd -P)" ]; then
    git -C "$1" ls-files -z | (cd "$1" && tar --create --null --files-from=- --ignore-failed-read .git)
  else
    (cd "$1" && find . -name CMakeCache.txt | sed 's|/CMakeCache.txt$||' >"$3" &&
      tar --create --exclude-from="$3" .)
  fi | (cd "$2" && tar --extract)
}
