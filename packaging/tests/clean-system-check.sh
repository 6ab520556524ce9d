#!/usr/bin/env bash
# Runs inside a clean Debian system (scripts/test-packages.sh makes it):
# installs the built packages as a user would, uses what they install, then
# removes them and checks that nothing of theirs is left.
#   clean-system-check.sh DEB_DIR CHECK_DIR
# CHECK_DIR holds this script's companions (the stand-in libraries' sources).
set -euo pipefail
debs=$(realpath "$1")
here=$(realpath "$2")
work=$(mktemp -d)
export DEBIAN_FRONTEND=noninteractive

step() { echo "== $*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }
# expect TEXT FILE: FILE holds TEXT (a fixed string).
expect() { grep -qF -- "$1" "$2" || { cat "$2" >&2; fail "no \"$1\" in $2"; }; }

# What the system holds, but for what changes by itself (package lists and
# caches, logs, dpkg's own records).
snapshot() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
    -o -path /var/cache -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/log \
    -o -path /var/lib/systemd -o -path /root \) -prune -o -print | sort
}

ours=()
for deb in "$debs"/*.deb; do ours+=("$(dpkg-deb -f "$deb" Package)"); done
[ ${#ours[@]} -gt 0 ] || fail "no package in $debs"
for p in "${ours[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
    fail "$p is installed before the test: this system is not clean"
  fi
done
snapshot >"$work/before"

step "apt-get install ./*.deb"
apt-get update -qq
(cd "$debs" && apt-get install -y -qq ./*.deb) >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "apt-get install"; }
dpkg-query -W "${ours[@]}"

step "calvex and dormund from the PATH: a signature on the virtual card"
[ "$(command -v calvex)" = /usr/bin/calvex ] || fail "calvex is not /usr/bin/calvex"
[ "$(command -v dormund)" = /usr/bin/dormund ] || fail "dormund is not /usr/bin/dormund"
[ "$(command -v cardmw-vpcd)" = /usr/bin/cardmw-vpcd ] || fail "cardmw-vpcd is not /usr/bin/cardmw-vpcd"
# No pcscd runs here: Virtual Card 0 is reader 1. PIV Authentication key,
# one PIN, two signatures.
printf '1\n1\n1\n123456\nq\n' | calvex >"$work/calvex.out" || fail "calvex exit code $?"
expect "Signature:" "$work/calvex.out"
expect "PIV signature scenario completed." "$work/calvex.out"
[ "$(grep -c "Signature:" "$work/calvex.out")" -eq 2 ] || fail "calvex printed no second signature"
printf '1\n1\nA0000001160101\nA0000000790300\n123456\nq\n' | dormund >"$work/dormund.out" ||
  fail "dormund exit code $?"
expect "Signed data (hexadecimal): " "$work/dormund.out"
grep -qE "Signed data \(hexadecimal\): [0-9A-F]{512}" "$work/dormund.out" ||
  { cat "$work/dormund.out" >&2; fail "dormund printed no 256-byte signature"; }
expect "Finished Sign Data Scenario" "$work/dormund.out"
cardmw-vpcd --help >"$work/vpcd.out" || fail "cardmw-vpcd --help exit code $?"
cardmw-trace --help >"$work/trace.out" || fail "cardmw-trace --help exit code $?"

step "the programs find their libraries by the loader's usual search"
for program in calvex dormund; do
  if readelf -d "/usr/bin/$program" | grep -E 'R(UN)?PATH'; then
    fail "$program carries a library search path"
  fi
done
readelf -d /usr/bin/calvex | grep -q 'NEEDED.*\[libovpivapi\.so\.1\]' || fail "calvex does not need libovpivapi.so.1"
readelf -d /usr/bin/dormund | grep -q 'NEEDED.*\[libovbsi21\.so\.1\]' || fail "dormund does not need libovbsi21.so.1"

step "another implementation put in place with LD_LIBRARY_PATH is used instead"
mkdir -p "$work/standin"
cc -shared -fPIC -Wl,-soname,libovpivapi.so.1 -o "$work/standin/libovpivapi.so.1" \
  "$here/standin_ovpivapi.c"
cc -shared -fPIC -Wl,-soname,libovbsi21.so.1 -o "$work/standin/libovbsi21.so.1" \
  "$here/standin_ovbsi21.c"
printf 'q\n' | LD_LIBRARY_PATH="$work/standin" calvex >"$work/calvex-standin.out" ||
  fail "calvex on the stand-in: exit code $?"
expect "stand-in PIV 9.9" "$work/calvex-standin.out"
printf 'q\n' | LD_LIBRARY_PATH="$work/standin" dormund >"$work/dormund-standin.out" ||
  fail "dormund on the stand-in: exit code $?"
expect "stand-in BSI 9.9" "$work/dormund-standin.out"

step "man pages"
for page in calvex dormund cardmw-vpcd cardmw-trace cardmw.7 ovpivapi.3 ovbsi21.3; do
  MANWIDTH=80 man --warnings "${page%.[37]}" >"$work/man.out" 2>"$work/man.err" ||
    fail "man $page: exit code $?"
  [ ! -s "$work/man.err" ] || { cat "$work/man.err" >&2; fail "man $page warns"; }
  expect "SEE ALSO" "$work/man.out"
done

step "programs of one's own: cc prog.c \$(pkg-config --cflags --libs ...)"
examples=/usr/share/doc/libcardmw-dev/examples
for library in ovpivapi ovbsi21; do
  case $library in ovpivapi) example=piv_example ;; *) example=bsi_example ;; esac
  source=$examples/$example.c
  [ -f "$source" ] || fail "no $example.c in $examples"
  # shellcheck disable=SC2046 # the flags are words
  cc -Wall -Wextra -Werror "$source" $(pkg-config --cflags --libs "$library") -o "$work/$example" ||
    fail "compiling $example against pkg-config $library"
  echo 123456 | "$work/$example" >"$work/$example.out" || { cat "$work/$example.out"; fail "$example: exit code $?"; }
  expect "CHUID" "$work/$example.out"
  expect "Signature (256 bytes)" "$work/$example.out"
done

step "removing the packages leaves nothing of theirs behind"
# dpkg names the root folder "/.".
for p in "${ours[@]}"; do dpkg -L "$p"; done | grep -vx '/\.' | sort -u >"$work/files"
apt-get purge -y -qq --autoremove "${ours[@]}" >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log" >&2; fail "apt-get purge"; }
left=0
while IFS= read -r path; do
  if [ -e "$path" ] && ! grep -qxF -- "$path" "$work/before"; then
    echo "left behind: $path" >&2
    left=1
  fi
done <"$work/files"
snapshot >"$work/after"
if ! diff "$work/before" "$work/after" >"$work/diff"; then
  cat "$work/diff" >&2
  fail "the system differs from before the installation"
fi
[ "$left" -eq 0 ] || fail "files of the packages are left"
for p in "${ours[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed\|config-files'; then
    fail "$p is still known to dpkg"
  fi
done
rm -rf "$work"
echo "== clean system: every check passed"
