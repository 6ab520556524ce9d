#!/usr/bin/env bash
# scripts/run.sh builds the program it runs and nothing else, keeps the
# build's messages to itself unless the build fails, and then starts the
# program. cmake and dpkg-query are stand-ins that write down how they were
# called, so the check takes a second and builds nothing.
#   run_script_test.sh SOURCE-DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/fakes"

cat >"$work/fakes/cmake" <<'FAKE'
#!/usr/bin/env bash
echo "cmake $*" >>"$FAKE_CALLS"
if [ "$1" = --build ]; then
  echo "[ 50%] Building CXX object one.o"
  if [ -n "${FAKE_BUILD_FAILS:-}" ]; then
    echo "one.cpp:1:1: error: the build broke here"
    exit 2
  fi
  mkdir -p "$2/bin"
  for target in $(echo "$*" | sed -n 's/.*--target \([^-]*\) -j.*/\1/p'); do
    printf '#!/bin/sh\necho "%s runs"\n' "$target" >"$2/bin/$target"
    chmod +x "$2/bin/$target"
  done
  echo "[100%] Built target $target"
fi
FAKE
# Every package is there: the package step must say and do nothing.
printf '#!/bin/sh\nprintf "install ok installed"\n' >"$work/fakes/dpkg-query"
chmod +x "$work/fakes/"*
export PATH="$work/fakes:$PATH" FAKE_CALLS="$work/calls"

failures=0
check() {  # what, expected, actual
  if [ "$2" != "$3" ]; then
    printf 'FAILED: %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

for program in calvex dormund; do
  build=$work/build-$program
  : >"$FAKE_CALLS"
  out=$("$source_dir/scripts/run.sh" "$program" "$build" 2>"$work/errors" </dev/null)
  check "$program: the build asks for the program alone" \
    "cmake -S . -B $build -DCMAKE_BUILD_TYPE=RelWithDebInfo|cmake --build $build --target $program -j2" \
    "$(paste -sd'|' "$FAKE_CALLS")"
  check "$program: the program runs" "$program runs" "$out"
  check "$program: one line instead of the build's messages" \
    "Building $program (messages in $build/run-build.log)" "$(cat "$work/errors")"
done

# A build folder that exists is not configured again by the script.
: >"$FAKE_CALLS"
touch "$work/build-calvex/CMakeCache.txt"
"$source_dir/scripts/run.sh" calvex "$work/build-calvex" >/dev/null 2>&1 </dev/null
check "an existing build folder: build only" "cmake --build $work/build-calvex --target calvex -j2" \
  "$(paste -sd'|' "$FAKE_CALLS")"

# A failed build shows its messages and runs nothing.
status=0
out=$(FAKE_BUILD_FAILS=1 "$source_dir/scripts/run.sh" calvex "$work/build-calvex" \
  2>"$work/errors" </dev/null) || status=$?
check "failed build: exit status" 1 "$status"
check "failed build: nothing runs" "" "$out"
grep -q "error: the build broke here" "$work/errors" ||
  check "failed build: its messages are shown" "the compiler's error" "$(cat "$work/errors")"

check "unknown program: exit status" 2 "$("$source_dir/scripts/run.sh" bogus >/dev/null 2>&1; echo $?)"

[ "$failures" -eq 0 ] && echo "run.sh: every check passed"
exit "$failures"
