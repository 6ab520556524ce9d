#!/usr/bin/env bash
# The Debian packages, tested as a user meets them:
#   scripts/test-packages.sh [build-dir]        (default: build-packages)
# 1. scripts/build-packages.sh builds them into <build-dir>;
# 2. lintian checks them and fails on any error;
# 3. a clean Debian 12 (debootstrap minbase, plus the compiler, pkg-config
#    and man that a user's checks need, none of ours) is made once into
#    <build-dir>/root-base and kept there behind stamps; every run works on a
#    fresh copy of it, <build-dir>/root, so that nothing a failed run left
#    behind can make the next one pass or fail;
# 4. inside the copy, packaging/tests/clean-system-check.sh installs the
#    packages with apt-get (their dependencies come from the archive), runs
#    the programs, the man pages and programs of one's own against the
#    libraries, then purges the packages and checks that nothing is left.
# The copy is removed after a run that passed, kept for a look after one
# that failed.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(realpath -m "${1:-build-packages}")
release=bookworm
export DEBIAN_FRONTEND=noninteractive
started=$SECONDS
lap() { echo "   ($(( SECONDS - started )) s so far)"; }

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
missing=()
for p in lintian debootstrap; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

echo "== building the packages"
scripts/build-packages.sh "$build_dir"
lap
debs=("$build_dir"/*.deb)

echo "== what they hold"
for deb in "${debs[@]}"; do
  echo "$(basename "$deb"):"
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "/", $6); print "  " $6 ($7 != "" ? " " $7 " " $8 : "") }'
done

echo "== dependencies"
for deb in "${debs[@]}"; do
  printf '%s: Depends: %s\n' "$(dpkg-deb -f "$deb" Package)" "$(dpkg-deb -f "$deb" Depends)"
  if dpkg-deb -f "$deb" Depends Pre-Depends | grep -qw pcscd; then
    echo "test-packages: $(basename "$deb") requires pcscd; the programs work without it" >&2
    exit 1
  fi
done
dpkg-deb -f "$build_dir"/cardmw_*.deb Recommends | grep -qw pcscd ||
  { echo "test-packages: cardmw does not recommend pcscd" >&2; exit 1; }

# debian/copyright carries the license text of LICENSE, which is its source.
license_words() { sed -n '/Redistribution/,$p' | sed -E 's/^ +//' | grep -vxE '\.?' | tr -s '[:space:]' ' '; }
if [ "$(license_words <LICENSE)" != "$(sed -n '/^License: BSD-2-clause$/,$p' debian/copyright |
  tail -n +2 | license_words)" ]; then
  echo "test-packages: the license text in debian/copyright differs from LICENSE" >&2
  exit 1
fi

echo "== lintian (fails on errors; warnings and notes are listed)"
# lintian unpacks what it checks: not as root. nobody may not be able to
# reach the build folder, so it checks a copy in a folder of its own.
unprivileged=()
checked=$build_dir
if [ "$(id -u)" -eq 0 ]; then
  checked=$(mktemp -d)
  cp "$build_dir"/*.changes "$build_dir"/*.buildinfo "$build_dir"/*.deb "$build_dir"/*.dsc \
    "$build_dir"/*.tar.* "$checked/"
  chmod -R a+rX "$checked"
  unprivileged=(setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/tmp)
fi
# lintian starts where it is started, and nobody may not enter the clone
# (root's home, a mktemp -d folder): it starts in the folder it checks.
(cd "$checked" && "${unprivileged[@]}" lintian --info --pedantic --fail-on error ./*.changes) |
  tee "$build_dir/lintian.log"
[ "$checked" = "$build_dir" ] || rm -rf "$checked"
echo "lintian: $(grep -c '^[EWIPX]: ' "$build_dir/lintian.log" || true) tags (E errors, W warnings, I and P notes)"
lap

echo "== a clean Debian 12 system"
root=$build_dir/root
scripts/debian-root.sh make "$build_dir/root-base" "$release" gcc libc6-dev pkg-config man-db
# Never descend into a mount that an interrupted run left inside the copy.
{ findmnt -rn -o TARGET | grep -F "$root/" || true; } | sort -r | while IFS= read -r m; do
  "${as_root[@]}" umount -R -l "$m" || true
done
"${as_root[@]}" rm -rf --one-file-system "$root"
"${as_root[@]}" cp -a --reflink=auto "$build_dir/root-base" "$root"
"${as_root[@]}" mkdir -p "$root/tmp/cardmw-debs" "$root/tmp/cardmw-check"
"${as_root[@]}" cp "${debs[@]}" "$root/tmp/cardmw-debs/"
"${as_root[@]}" cp packaging/tests/clean-system-check.sh packaging/tests/standin_*.c "$root/tmp/cardmw-check/"
"${as_root[@]}" chmod -R a+rX "$root/tmp/cardmw-debs" "$root/tmp/cardmw-check"
lap

scripts/debian-root.sh run "$root" bash /tmp/cardmw-check/clean-system-check.sh \
  /tmp/cardmw-debs /tmp/cardmw-check
"${as_root[@]}" rm -rf --one-file-system "$root"
echo "== Debian packages: built, lintian clean of errors, installed, used and removed in a clean Debian 12 ($(( SECONDS - started )) s)"
