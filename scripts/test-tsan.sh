#!/usr/bin/env bash
# ThreadSanitizer over both card libraries: builds them with
# -fsanitize=thread and runs only the concurrency tests, on the virtual
# cards and through pcscd (two cards that cardmw-vpcd serves into vpcd's
# two readers). Any data race fails the run.
#   scripts/test-tsan.sh [build-dir]      (default: build-tsan)
# Bounded: each test gets 5 minutes, the whole run (the build included)
# 30. When pcscd is not running, one is started here in the foreground as a
# job of this run and stopped by its process id at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-tsan}

scripts/deps.sh
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCARDMW_TSAN=ON
timeout 1500 cmake --build "$build_dir" -j2 --target cardlayer_concurrency_tests \
  cardmw_concurrency_over_pcsc_tests cardmw-vpcd

# shellcheck source=pcscd-job.sh
source scripts/pcscd-job.sh
start_pcscd "$build_dir"

TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  timeout 300 ctest --test-dir "$build_dir" -R '^Concurrency' --timeout 240 --output-on-failure
