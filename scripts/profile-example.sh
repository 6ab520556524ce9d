#!/usr/bin/env bash
# Writes the card profile example of docs/virtual-card.md into a folder: the
# guide's commands make the files it names, and its profile becomes team.json.
# Both are read from the guide as they stand there, so that what the guide
# shows is what runs (and what the tests load).
#   scripts/profile-example.sh DIR        then: CARDMW_PROFILE=DIR/team.json
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
guide=$(cd "$(dirname "$0")/.." && pwd)/docs/virtual-card.md

# The fenced block that follows the line "<!-- NAME -->" of the guide.
block() {
  awk -v marker="<!-- $1 -->" '
    $0 == marker { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$guide"
}
commands=$(block "profile example: files")
profile=$(block "profile example: profile")
if [ -z "$commands" ] || [ -z "$profile" ]; then
  echo "$0: $guide has no profile example" >&2
  exit 1
fi

mkdir -p "$1"
cd "$1"
bash -euo pipefail -c "$commands"
printf '%s\n' "$profile" >team.json
echo "Profile example written: $(pwd)/team.json"
