#!/usr/bin/env bash
# A card library DLL exports exactly the C functions its card_api/ header
# declares: none missing (a program built against the header would not
# load), none more.
#   testing/dll_exports.sh <objdump> <dll> <header>
set -euo pipefail
objdump=$1 dll=$2 header=$3
declared=$(grep -oE '^uint32_t [A-Za-z0-9_]+\(' "$header" | sed -E 's/^uint32_t //; s/\($//' | sort)
exported=$("$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  grep -E '^\s*\[ *[0-9]+\] [A-Za-z0-9_]+$' | sed -E 's/^.*\] //' | sort)
if [ -z "$declared" ]; then
  echo "no function found in $header"
  exit 1
fi
if [ "$declared" != "$exported" ]; then
  echo "$(basename "$dll") exports what $(basename "$header") does not declare (>) or lacks a declared function (<):"
  diff <(echo "$declared") <(echo "$exported") || true
  exit 1
fi
echo "$(basename "$dll"): the $(echo "$declared" | wc -l) functions of $(basename "$header"), nothing else"
