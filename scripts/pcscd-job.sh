# Sourced by the test scripts: start_pcscd LOGDIR starts pcscd in the
# foreground as a job of the calling script when the socket the tests use
# does not answer, and stops it by its process id when the script exits.
# Tests that go through a real PC/SC stack need it.
pcscd_pid=""
pcscd_socket=/run/pcscd/pcscd.comm
stop_pcscd() {
  if [ -n "$pcscd_pid" ]; then
    kill "$pcscd_pid" 2>/dev/null || true
    wait "$pcscd_pid" 2>/dev/null || true
  fi
}
# Whether the socket the tests use answers a connection: a pcscd of another
# mount namespace or chroot (a private one testing another card) does not
# count, though a process search would find it.
pcscd_answers() {
  perl -MIO::Socket::UNIX -e \
    'exit(IO::Socket::UNIX->new(Type => SOCK_STREAM(), Peer => $ARGV[0]) ? 0 : 1)' \
    "$pcscd_socket" 2>/dev/null
}
start_pcscd() {
  trap stop_pcscd EXIT
  if command -v pcscd >/dev/null && ! pcscd_answers; then
    as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    "${as_root[@]}" pcscd -f >"$1/pcscd.log" 2>&1 &
    pcscd_pid=$!
    # pcscd is ready once its socket answers.
    for _ in $(seq 50); do
      pcscd_answers && break
      sleep 0.1
    done
  fi
}
