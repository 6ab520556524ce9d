#!/usr/bin/env bash
# Builds everything and runs every test.
#   scripts/test.sh                       normal build in build/
#   scripts/test.sh build-asan -DCARDMW_SANITIZE=ON
# Tests that go through a real PC/SC stack need pcscd: when none is running,
# one is started here in the foreground as a job of this run and stopped by
# its process id at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
shift || true

scripts/deps.sh
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build_dir" -j2

pcscd_pid=""
stop_pcscd() {
  if [ -n "$pcscd_pid" ]; then
    kill "$pcscd_pid" 2>/dev/null || true
    wait "$pcscd_pid" 2>/dev/null || true
  fi
}
trap stop_pcscd EXIT
if command -v pcscd >/dev/null && ! pgrep -x pcscd >/dev/null; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" pcscd -f >"$build_dir/pcscd.log" 2>&1 &
  pcscd_pid=$!
  # pcscd is ready once its socket answers.
  for _ in $(seq 50); do
    [ -S /run/pcscd/pcscd.comm ] && break
    sleep 0.1
  done
fi

ctest --test-dir "$build_dir" --output-on-failure -j2
