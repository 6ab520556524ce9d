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

# shellcheck source=pcscd-job.sh
source scripts/pcscd-job.sh
start_pcscd "$build_dir"

ctest --test-dir "$build_dir" --output-on-failure -j2
