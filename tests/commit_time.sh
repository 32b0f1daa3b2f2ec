#!/bin/sh
# Checks where the release archive's time stamp comes from: SOURCE_DATE_EPOCH
# in whole seconds, else the commit time of a git checkout whose top level is
# the source folder (reached through a symbolic link too), else 1970 with a
# notice for a copy without .git, even inside another repository; and that a
# checkout git cannot read, or an empty .git inside another repository, stops
# the packing instead of falling back. Exits 77 (skipped) without git.
#   commit_time.sh <source folder>
set -u
source=$1
fail() { echo "archive time stamp: $*"; exit 1; }
command -v git >/dev/null 2>&1 || { echo "git is not installed (Debian package git)"; exit 77; }
work=$(mktemp -d /tmp/timer-commit-time-XXXXXX) || fail "cannot make a work folder"
trap 'rm -rf "$work"' EXIT
# No configuration of this machine's user or system may change what git does.
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_SYSTEM=/dev/null
unset SOURCE_DATE_EPOCH

# Runs the rule on a folder: <folder> [cmake -D options]; sets out, status and
# said (what it said on one line, as CMake wraps its messages).
stamp() {
  folder=$1
  shift
  out=$(cmake -DSOURCE_DIR="$folder" "$@" -P "$source/cmake/commit-time.cmake" 2>&1) && status=0 || status=$?
  said=$(echo "$out" | tr '\n' ' ' | tr -s ' ')
}
repo="$work/repo"
git init -q "$repo" && echo x >"$repo/file" && git -C "$repo" add file &&
  GIT_COMMITTER_DATE=@1700000000 git -C "$repo" -c user.name=t -c user.email=t@t commit -q -m x ||
  fail "test set-up: cannot make a repository"

stamp "$repo"
[ "$status" -eq 0 ] && [ "$out" = 1700000000 ] || fail "a clone gave \"$out\" ($status), not its commit time"

SOURCE_DATE_EPOCH=1234 stamp "$repo"
[ "$status" -eq 0 ] && [ "$out" = 1234 ] || fail "SOURCE_DATE_EPOCH=1234 gave \"$out\" ($status)"
for bad in not-a-number -1 1700000000.5 12abc ""; do
  SOURCE_DATE_EPOCH=$bad stamp "$repo"
  [ "$status" -ne 0 ] && echo "$said" | grep -q "SOURCE_DATE_EPOCH must be whole seconds" ||
    fail "SOURCE_DATE_EPOCH=\"$bad\" was taken: $out"
done

ln -s "$repo" "$work/link"
stamp "$work/link"
[ "$status" -eq 0 ] && [ "$out" = 1700000000 ] ||
  fail "a clone reached through a symbolic link gave \"$out\" ($status), not its commit time"

mkdir "$repo/copy"
stamp "$repo/copy"
[ "$status" -eq 0 ] && [ "$(echo "$out" | tail -n 1)" = 0 ] ||
  fail "a copy without .git inside another repository gave \"$out\" ($status), not 0"
echo "$said" | grep -q "no git checkout of its own" || fail "a copy without .git got no notice: $out"

# An empty .git folder is no repository to git, which then finds the one
# around it; an empty .git file is one it cannot read. Neither may take the
# outer repository's time.
mkdir -p "$repo/empty-folder/.git" "$repo/empty-file" && : >"$repo/empty-file/.git"
for copy in empty-folder empty-file; do
  stamp "$repo/$copy"
  [ "$status" -ne 0 ] && ! echo "$out" | grep -qx 1700000000 ||
    fail "a copy with an empty .git ($copy) inside another repository did not stop: $out"
done
stamp "$repo/empty-folder"
echo "$said" | grep -q "part of the checkout at" ||
  fail "a copy with an empty .git folder did not name the repository around it: $out"

mkdir "$repo/broken" && echo "gitdir: $work/nowhere" >"$repo/broken/.git"
stamp "$repo/broken"
[ "$status" -ne 0 ] && echo "$said" | grep -q "git said:" && echo "$said" | grep -q "not a git repository" ||
  fail "a .git that git cannot read did not stop with git's words: $out"

stamp "$repo" -DGIT_PROGRAM="$work/no-git-here"
[ "$status" -ne 0 ] && echo "$said" | grep -q "git is not installed" ||
  fail "a checkout without git did not stop saying so: $out"

if [ "$(id -u)" -eq 0 ]; then
  git clone -q "$repo" "$work/owned" && chown -R 12345:12345 "$work/owned" || fail "test set-up: cannot clone"
  stamp "$work/owned"
  [ "$status" -ne 0 ] && echo "$said" | grep -q "dubious ownership" ||
    fail "a checkout owned by another user did not stop with git's words: $out"
else
  echo "not run as root: the checkout owned by another user is not tried"
fi
echo "the archive's time stamp follows the commit, SOURCE_DATE_EPOCH and nothing else"
