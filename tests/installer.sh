#!/bin/sh
# Checks the installer of the prerequisites against stand-ins for dpkg-query,
# apt-get and sudo, so that nothing is installed: it takes only the calls it
# knows, counts a held package as installed, installs exactly what dpkg does
# not have (updating the package lists first, through sudo only when not
# root), and on a system without dpkg looks for the commands instead.
#   installer.sh <source folder> <work folder, made anew>
set -u
installer="$1/tools/install-prerequisites"
work=$2
fail() { echo "installer: $*"; exit 1; }
rm -rf "$work" && mkdir -p "$work" || fail "test set-up: cannot make the work folder $work"

# Runs the installer with PATH set to the folder alone; sets out, err, status.
installer_with() {
  folder=$1
  shift
  out=$(PATH="$folder" "$installer" "$@" 2>"$work/err") && status=0 || status=$?
  err=$(cat "$work/err")
}
# A folder of stand-ins: the few commands the installer and the stand-ins use, an
# apt-get and a sudo that only record what they were asked, and each command
# named.
stand_ins() {
  folder="$work/$1"
  shift
  mkdir "$folder"
  # Each real command is reached through a small script of the folder's own,
  # never a link: chmod and a redirection follow a link onto the system's file.
  for tool in id env sed tr dirname; do
    printf '#!/bin/sh\nexec %s "$@"\n' "$(command -v "$tool")" >"$folder/$tool"
  done
  printf '#!/bin/sh\necho "$*" >>"%s/apt-get.calls"\n' "$work" >"$folder/apt-get"
  printf '#!/bin/sh\necho "$*" >>"%s/sudo.calls"\nexec "$@"\n' "$work" >"$folder/sudo"
  for tool in "$@"; do printf '#!/bin/sh\n' >"$folder/$tool"; done
  chmod +x "$folder"/*
}

stand_ins none
for call in "" "test --lsit" "build extra" "bogus" "build --list extra" "--list build"; do
  # shellcheck disable=SC2086 # the call is split into its words on purpose
  installer_with "$work/none" $call
  [ "$status" -eq 2 ] || fail "'install-prerequisites $call' exited $status, not 2"
  [ "$err" = "usage: tools/install-prerequisites build|test [--list]" ] ||
    fail "'install-prerequisites $call' wrote: $err"
done
installer_with "$work/none" build --list
[ "$status" -eq 0 ] && [ "$out" = "g++ libc6-dev cmake make git" ] || fail "build --list wrote: $out"

# dpkg: every package installed and make held; then make not installed.
stand_ins dpkg
cat >"$work/dpkg/dpkg-query" <<'QUERY'
#!/bin/sh
# The package is the last argument; its state comes from the file states.
for package; do :; done
state=$(sed -n "s/^$package //p" "$(dirname "$0")/states")
case "$*" in
*'${Provides}'*) [ ! -f "$(dirname "$0")/provides" ] || sed -n p "$(dirname "$0")/provides" ;;
*'${db:Status-Status}'*) echo "${state:-installed}" | sed 's/^hold$/installed/' | tr -d '\n' ;;
*) echo "${state:-install} ok installed" | tr -d '\n' ;;
esac
QUERY
chmod +x "$work/dpkg/dpkg-query"
echo "make hold" >"$work/dpkg/states"
installer_with "$work/dpkg" build
[ "$status" -eq 0 ] && [ -z "$out$err" ] && [ ! -e "$work/apt-get.calls" ] ||
  fail "with make held, 'build' exited $status, wrote '$out$err' and called apt-get"
echo "make not-installed" >"$work/dpkg/states"
installer_with "$work/dpkg" build
[ "$status" -eq 0 ] && [ "$out" = "install-prerequisites: installing make" ] ||
  fail "with make missing, 'build' exited $status and wrote: $out $err"
[ "$(sed 's/ .*//' "$work/apt-get.calls" | tr '\n' ' ')" = "update install " ] &&
  grep -q -- "--no-install-recommends make\$" "$work/apt-get.calls" ||
  fail "apt-get was asked, in this order: $(cat "$work/apt-get.calls")"
rm -f "$work/apt-get.calls" "$work/sudo.calls"
# A name that only an installed package provides counts as installed.
echo "installed other (= 1), make (= 2)" >"$work/dpkg/provides"
installer_with "$work/dpkg" build
[ "$status" -eq 0 ] && [ -z "$out$err" ] && [ ! -e "$work/apt-get.calls" ] ||
  fail "with make provided by an installed package, 'build' exited $status, wrote '$out$err' and called apt-get"
echo "deinstall make (= 2)" >"$work/dpkg/provides"
installer_with "$work/dpkg" build
[ "$status" -eq 0 ] && [ "$out" = "install-prerequisites: installing make" ] ||
  fail "with make provided only by a package not installed, 'build' exited $status and wrote: $out $err"
rm -f "$work/apt-get.calls" "$work/sudo.calls" "$work/dpkg/provides"

# Who runs apt-get: root itself, else sudo, else nobody. id is a stand-in
# that gives the user id; apt-get.calls and sudo.calls say who was asked.
for case in "0 sudo:no-sudo" "0 -:no-sudo" "1000 sudo:sudo" "1000 -:refused"; do
  uid=${case%% *} with=${case#* } && with=${with%%:*} expected=${case##*:}
  stand_ins "as-$uid-$with" &&
    printf '#!/bin/sh\necho %s\n' "$uid" >"$work/as-$uid-$with/id" && chmod +x "$work/as-$uid-$with/id" &&
    cp "$work/dpkg/dpkg-query" "$work/dpkg/states" "$work/as-$uid-$with/" || fail "test set-up: cannot make stand-ins"
  [ "$with" = sudo ] || rm "$work/as-$uid-$with/sudo"
  installer_with "$work/as-$uid-$with" build
  case "$expected" in
  no-sudo) [ "$status" -eq 0 ] && [ -e "$work/apt-get.calls" ] && [ ! -e "$work/sudo.calls" ] ;;
  sudo) [ "$status" -eq 0 ] && [ "$(cat "$work/sudo.calls" 2>/dev/null | wc -l)" -eq 2 ] &&
    [ "$(wc -l <"$work/apt-get.calls")" -eq 2 ] ;;
  refused) [ "$status" -eq 1 ] && [ ! -e "$work/apt-get.calls" ] && echo "$err" | grep -q "sudo is not installed" ;;
  esac || fail "as user $uid with sudo $with: status $status, wrote '$err', sudo asked $(cat "$work/sudo.calls" 2>/dev/null)"
  rm -f "$work/apt-get.calls" "$work/sudo.calls"
done

# No dpkg: the commands are looked for, also under another name (binutils by
# readelf, debhelper by dh). Each case: the call, the command taken away, the package that then
# goes in, and every command of the call's packages.
for case in "build make make g++ cmake make git" \
  "test readelf binutils g++ cmake make git groff clang-format tmux readelf aarch64-linux-gnu-g++ qemu-aarch64-static dpkg-buildpackage dh lintian debootstrap" \
  "test dh debhelper g++ cmake make git groff clang-format tmux readelf aarch64-linux-gnu-g++ qemu-aarch64-static dpkg-buildpackage dh lintian debootstrap"; do
  # shellcheck disable=SC2086 # the case is split into its words on purpose
  set -- $case
  call=$1 removed=$2 package=$3
  shift 3
  stand_ins "no-dpkg-$call-$removed" "$@"
  installer_with "$work/no-dpkg-$call-$removed" "$call"
  [ "$status" -eq 0 ] && [ -z "$out$err" ] && [ ! -e "$work/apt-get.calls" ] ||
    fail "without dpkg but with every command, '$call' exited $status, wrote '$out$err' or called apt-get"
  rm "$work/no-dpkg-$call-$removed/$removed"
  installer_with "$work/no-dpkg-$call-$removed" "$call"
  [ "$status" -eq 0 ] && [ "$out" = "install-prerequisites: installing $package" ] ||
    fail "without dpkg and $removed, '$call' exited $status and wrote: $out $err"
  rm -f "$work/apt-get.calls"
done
echo "the installer takes only its calls and installs only what is missing"
