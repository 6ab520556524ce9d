#!/usr/bin/env bash
# Writes the explained trace excerpts of docs/virtual-card.md: runs each
# scenario of calvex and dormund on the virtual card with CARDMW_TRACE and
# scripted input, and puts a short excerpt of each trace between the
# guide's markers. Long byte runs are cut ("...") so that the words stay in
# view; everything else is the trace as written.
#   scripts/trace-excerpts.sh [build-dir]     default: build (built first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
guide=docs/virtual-card.md
begin='<!-- trace excerpts: written by scripts/trace-excerpts.sh -->'
end='<!-- end of trace excerpts -->'

cmake --build "$build" -j2 --target calvex dormund ovpivapi ovbsi21 >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs a program on the demo card with the input lines; the trace goes to
# $work/trace.
trace_of() {
  rm -f "$work/trace"
  printf '%b' "$2" | env -u CARDMW_PROFILE CARDMW_READERS=virtual CARDMW_TRACE="$work/trace" \
    "$build/bin/$1" >/dev/null 2>&1
}

# Cuts the bytes of long lines and puts the words back in their column (56,
# or two blanks after the bytes), as the trace does.
shorten() {
  awk -v column=56 '
    /^[<>] / {
      split($0, field, /  +/)
      bytes = substr(field[1], 3)
      time = substr($0, 1, 1) == "<" ? "  " field[2] : ""
      words = time == "" ? field[2] : field[3]
      n = split(bytes, b, " ")
      if (2 + length(bytes) + length(time) + 2 > column && n > 12) {
        bytes = b[1]
        for (i = 2; i <= 10; ++i) bytes = bytes " " b[i]
        bytes = bytes " ... " b[n - 1] " " b[n]
      }
      line = substr($0, 1, 2) bytes time
      if (length(line) + 2 <= column) line = sprintf("%-" column "s", line)
      else line = line "  "
      print line words
      next
    }
    { print }'
}

# Prints the lines from the first that holds the text, count of them; a
# count of 0 runs to the end.
from() {
  awk -v text="$1" -v count="$2" '
    !on && index($0, text) { on = 1 }
    on && (count == 0 || taken++ < count)' "$work/trace" | shorten
}

excerpt() {  # title, program, input, then text:count pairs
  local title=$1 program=$2 input=$3
  shift 3
  trace_of "$program" "$input"
  printf '**%s** (input: `%s`)\n\n```\n' "$title" "$(printf '%s' "$input" | sed 's/\\n/ /g; s/ $//')"
  local first=1
  for part in "$@"; do
    [ $first -eq 1 ] || echo "..."
    first=0
    from "${part%:*}" "${part##*:}"
  done
  printf '```\n\n'
}

{
  echo "$begin"
  echo
  excerpt "calvex 1, PIV signature with the Digital Signature key (9C, PIN before each signature)" \
    calvex '1\n1\n2\n123456\n123456\nq\n' \
    "@ pivMiddlewareVersion(:16" "@ pivLogIntoCardApplication(:0"
  excerpt "calvex 2, PIV objects read: Printed Information, read only after the PIN" \
    calvex '2\n1\n7\n123456\nq\n' \
    "@ pivMiddlewareVersion(:12" "(Printed Information, 5FC109):5" "@ pivLogIntoCardApplication(:0"
  excerpt "dormund 1, data signature with container A0000001160100 (key 9C)" \
    dormund '1\n1\nA0000001160100\nA0000000790300\n123456\nq\n' \
    "@ gscBsiUtilGetVersion(:0"
  excerpt "dormund 2, data items read from Printed Information (A0000001163001)" \
    dormund '2\n1\nA0000001163001\nA0000000790300\n123456\nq\n' \
    "@ gscBsiUtilGetVersion(:0"
  excerpt "dormund 3, APDUs sending to the access-control applet" \
    dormund '3\n1\nA0000000790300\nq\n' \
    "@ gscBsiUtilGetVersion(:0"
  echo "$end"
} >"$work/excerpts"

grep -qF "$begin" "$guide" && grep -qF "$end" "$guide" ||
  { echo "$guide: the markers of the trace excerpts are missing" >&2; exit 1; }
awk -v begin="$begin" -v end="$end" -v excerpts="$work/excerpts" '
  $0 == begin { while ((getline line < excerpts) > 0) print line; skip = 1; next }
  $0 == end { skip = 0; next }
  !skip' "$guide" >"$work/guide"
cp "$work/guide" "$guide"
echo "$guide: trace excerpts written"
