#!/usr/bin/env bash
# Cross-builds the Windows programs and libraries with MinGW-w64:
#   scripts/build-windows.sh [build-dir] [cmake options...]   (default: build-windows)
# calvex.exe, dormund.exe, ovpivapi.dll and ovbsi21.dll land in <build-dir>/bin
# (static runtime: nothing else has to sit beside them), and the four in
# <build-dir>/cardmw-windows.zip, to copy to a Windows machine.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-windows}
shift || true

scripts/deps-windows.sh "$build_dir"
cmake -S . -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build_dir" -j2

files=(calvex.exe dormund.exe ovpivapi.dll ovbsi21.dll)
rm -f "$build_dir/cardmw-windows.zip"
(cd "$build_dir/bin" && zip -q -X ../cardmw-windows.zip "${files[@]}")
echo "Windows build: $build_dir/bin/{$(IFS=,; echo "${files[*]}")}, zipped in $build_dir/cardmw-windows.zip"
