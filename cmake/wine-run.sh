#!/bin/sh
# Runs one Windows program under Wine for a test or for test discovery:
#   wine-run.sh wine PROGRAM ARGS...
# The program writes into files of this script's, which are then passed on,
# so that a Wine service started along the way (it lives on after the
# program) never holds the test's output pipe: ctest waits for that pipe to
# close, and would wait for ever. A program that does not end is killed
# after CARDMW_WINE_TIMEOUT seconds (default 300), so a test can fail but
# never hang the run.
out=$(mktemp) && err=$(mktemp) || exit 125
trap 'rm -f "$out" "$err"' EXIT
timeout -k 10 "${CARDMW_WINE_TIMEOUT:-300}" "$@" >"$out" 2>"$err"
status=$?
[ "$status" -eq 124 ] && echo "wine-run.sh: $2 did not end within ${CARDMW_WINE_TIMEOUT:-300} s and was killed" >&2
cat "$err" >&2
cat "$out"
exit "$status"
