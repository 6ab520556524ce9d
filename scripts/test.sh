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
# Whether the socket the tests use answers a connection: a pcscd of another
# mount namespace or chroot (a private one testing another card) does not
# count, though a process search would find it.
pcscd_socket=/run/pcscd/pcscd.comm
pcscd_answers() {
  perl -MIO::Socket::UNIX -e \
    'exit(IO::Socket::UNIX->new(Type => SOCK_STREAM(), Peer => $ARGV[0]) ? 0 : 1)' \
    "$pcscd_socket" 2>/dev/null
}
if command -v pcscd >/dev/null && ! pcscd_answers; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" pcscd -f >"$build_dir/pcscd.log" 2>&1 &
  pcscd_pid=$!
  # pcscd is ready once its socket answers.
  for _ in $(seq 50); do
    pcscd_answers && break
    sleep 0.1
  done
fi

ctest --test-dir "$build_dir" --output-on-failure -j2
