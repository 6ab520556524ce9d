#!/usr/bin/env bash
# Builds the Debian packages with dpkg-buildpackage and debhelper, from a
# clean copy of the tree (the files git knows of, as they are now):
#   scripts/build-packages.sh [build-dir]       (default: build-packages)
# The packages land in <build-dir>/: cardmw (calvex, dormund, cardmw-vpcd,
# man pages, guides), libovpivapi1, libovbsi21-1, libcardmw-dev (headers,
# pkg-config files, examples), their debugging symbols (-dbgsym), the source
# package (.dsc, .tar.xz) and the .changes file that lists them all.
# Installs dpkg-dev and the build dependencies when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(realpath -m "${1:-build-packages}")

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
if ! dpkg-query -W -f='${Status}' dpkg-dev 2>/dev/null | grep -q 'install ok installed'; then
  echo "Installing: dpkg-dev"
  mkdir -p "$build_dir"
  { "${as_root[@]}" apt-get update -qq &&
    "${as_root[@]}" apt-get install -y -qq --no-install-recommends dpkg-dev; } \
    >"$build_dir/dpkg-dev.log" 2>&1 || { cat "$build_dir/dpkg-dev.log" >&2; exit 1; }
fi

# CMake's project version is the version; the changelog must say the same.
cmake_version=$(sed -nE 's/^project\(cardmw VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
deb_version=$(dpkg-parsechangelog -S Version)
if [ "$cmake_version" != "$deb_version" ]; then
  echo "build-packages: debian/changelog is at $deb_version, CMakeLists.txt at $cmake_version;" \
    "add a changelog entry for $cmake_version" >&2
  exit 1
fi

source_dir=$build_dir/cardmw-$deb_version
mkdir -p "$build_dir"
rm -rf "$source_dir"
rm -f "$build_dir"/*.deb "$build_dir"/*.ddeb "$build_dir"/*.changes "$build_dir"/*.buildinfo \
  "$build_dir"/*.dsc "$build_dir"/*.tar.*
mkdir -p "$source_dir"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked files and new ones that are not ignored; build folders are.
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -xf - -C "$source_dir"
else
  tar --exclude='./build*' -cf - . | tar -xf - -C "$source_dir"
fi

cd "$source_dir"
if ! dpkg-checkbuilddeps >/dev/null 2>&1; then
  echo "Installing the build dependencies"
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get build-dep -y -qq "$source_dir" >"$build_dir/build-dep.log" 2>&1 ||
    { cat "$build_dir/build-dep.log" >&2; exit 1; }
fi

echo "Building the packages in $source_dir (log: $build_dir/dpkg-buildpackage.log)"
# Source and binaries, so that lintian also checks what only the source shows
# (debian/copyright, debian/control, debian/rules).
DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc \
  >"$build_dir/dpkg-buildpackage.log" 2>&1 ||
  { tail -n 60 "$build_dir/dpkg-buildpackage.log" >&2; echo "build-packages: dpkg-buildpackage failed" >&2; exit 1; }
cd "$build_dir"
ls -1 ./*.deb ./*.dsc ./*.changes
