# Sourced by the test scripts: start_pcscd LOGDIR starts pcscd in the
# foreground as a job of the calling script when none is running, and stops
# it by its process id when the script exits. Tests that go through a real
# PC/SC stack need it.
pcscd_pid=""
stop_pcscd() {
  if [ -n "$pcscd_pid" ]; then
    kill "$pcscd_pid" 2>/dev/null || true
    wait "$pcscd_pid" 2>/dev/null || true
  fi
}
start_pcscd() {
  trap stop_pcscd EXIT
  if command -v pcscd >/dev/null && ! pgrep -x pcscd >/dev/null; then
    as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    "${as_root[@]}" pcscd -f >"$1/pcscd.log" 2>&1 &
    pcscd_pid=$!
    # pcscd is ready once its socket answers.
    for _ in $(seq 50); do
      [ -S /run/pcscd/pcscd.comm ] && break
      sleep 0.1
    done
  fi
}
