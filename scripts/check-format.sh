#!/usr/bin/env bash
# Fails when a C or C++ file of the project is not in the house format
# (.clang-format). The fuzz corpora are data, not code.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.c' '*.cpp' '*.h' ':!fuzz/corpus/**' | xargs -0 clang-format --dry-run --Werror
echo "format: every file follows .clang-format"
