#!/usr/bin/env bash
# Builds everything and starts calvex on the built-in virtual card.
# scripts/run.sh dormund   starts dormund instead.
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-calvex}
case "$program" in calvex|dormund) ;; *) echo "usage: $0 [calvex|dormund]" >&2; exit 2;; esac
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2
exec ./build/bin/"$program"
