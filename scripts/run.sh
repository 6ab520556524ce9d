#!/usr/bin/env bash
# Builds one program and its card library, then starts it:
#   scripts/run.sh [calvex|dormund] [build-dir]     (default: calvex in build/)
# Only what the program needs is built (scripts/test.sh builds the rest).
# The build's messages go to <build-dir>/run-build.log; they are shown only
# when the build fails. In a terminal a progress line stands in for them.
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-calvex}
build_dir=${2:-build}
case "$program" in
  calvex | dormund) ;;
  *) echo "usage: $0 [calvex|dormund] [build-dir]" >&2; exit 2 ;;
esac

scripts/deps.sh

mkdir -p "$build_dir"
log=$build_dir/run-build.log
terminal=false
[ -t 2 ] && terminal=true

# Reads the build's messages and shows how far it has come.
progress() {
  local line percent=0
  while IFS= read -r line; do
    [[ $line =~ ^\[\ *([0-9]+)%\] ]] && percent=${BASH_REMATCH[1]}
    $terminal && printf '\rBuilding %s: %3d%%' "$program" "$percent" >&2
  done
  $terminal && printf '\r\033[K' >&2
  return 0
}

$terminal || echo "Building $program (messages in $log)" >&2
set +e
{
  set -e
  # A build folder that exists configures itself again when it must.
  [ -f "$build_dir/CMakeCache.txt" ] ||
    cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build_dir" --target "$program" -j2
} 2>&1 | tee "$log" | progress
built=${PIPESTATUS[0]}
set -e
if [ "$built" -ne 0 ]; then
  cat "$log" >&2
  echo "The build of $program failed; its messages are above and in $log." >&2
  exit 1
fi
exec "$build_dir/bin/$program"
