#!/usr/bin/env bash
# A clean Debian system in a folder of the build, for tests that need another
# system than this machine's (a clean Debian 12 to install our packages into,
# a Debian 13 whose Wine talks to pcsc-lite):
#
#   scripts/debian-root.sh make DIR RELEASE [PACKAGE...]
#       debootstrap minbase of RELEASE into DIR, then PACKAGE... installed in
#       it. Each step is skipped while its stamp matches, so a second call
#       costs a second.
#   scripts/debian-root.sh run DIR [--bind PATH]... COMMAND [ARG...]
#       COMMAND inside DIR (chroot) with /proc, /sys, /dev (and what lies
#       under it) and a fresh /run mounted for the command's time, and each
#       PATH of this machine (a folder) at the same path inside; every mount
#       is undone by a trap, whatever way the command ends. The command starts
#       with an empty environment but PATH, HOME, LANG and TERM: pass what it
#       needs with env (run DIR env CARDMW_READERS=virtual calvex).
#
# The archive is the one this machine's own package sources name; no host is
# written here. Services that a package would start are not started (a
# policy-rc.d refuses them): a test starts what it needs and stops it.
set -euo pipefail

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

# The first Debian archive of this machine's own package sources: the URI of
# the entry for this machine's release (not its -security or -updates suites).
own_archive() {
  local codename uri
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  uri=$(awk -v c="$codename" '
      /^[[:space:]]*$/ { if (deb && suite && u != "") { print u; exit } deb = suite = 0; u = ""; next }
      /^Types:/ { deb = ($0 ~ /[[:space:]]deb([[:space:]]|$)/) }
      /^URIs:/ { u = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == c) suite = 1 }
      END { if (deb && suite && u != "") print u }' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
  if [ -z "$uri" ]; then
    uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      sed -E 's/\[[^]]*\][[:space:]]*//' |
      awk -v c="$codename" '$1 == "deb" && $3 == c { print $2; exit }')
  fi
  [ -n "$uri" ] || { echo "debian-root: no Debian archive for $codename in this machine's package sources" >&2; exit 1; }
  echo "$uri"
}

stamp_matches() { [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]; }

make_root() {
  local dir=$1 release=$2
  shift 2
  local packages=("$@")
  dir=$(realpath -m "$dir")
  local archive
  archive=$(own_archive)

  local base_stamp="$release $archive minbase"
  if ! stamp_matches "$dir.base.stamp" "$base_stamp"; then
    command -v debootstrap >/dev/null || {
      "${as_root[@]}" apt-get update -qq
      DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends debootstrap
    }
    echo "Making a clean Debian $release in $dir (debootstrap minbase, under a minute)"
    "${as_root[@]}" rm -rf "$dir" "$dir.packages.stamp"
    mkdir -p "$(dirname "$dir")"
    "${as_root[@]}" debootstrap --variant=minbase "$release" "$dir" "$archive" >"$dir.debootstrap.log" 2>&1 ||
      { echo "debian-root: debootstrap failed; see $dir.debootstrap.log" >&2; exit 1; }
    # minbase writes neither: without /etc/hosts localhost does not resolve.
    printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' |
      "${as_root[@]}" tee "$dir/etc/hosts" >/dev/null
    printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee "$dir/usr/sbin/policy-rc.d" >/dev/null
    "${as_root[@]}" chmod 755 "$dir/usr/sbin/policy-rc.d"
    echo "deb $archive $release main" | "${as_root[@]}" tee "$dir/etc/apt/sources.list" >/dev/null
    printf '%s' "$base_stamp" >"$dir.base.stamp"
  fi

  local package_stamp="${packages[*]}"
  if [ ${#packages[@]} -gt 0 ] && ! stamp_matches "$dir.packages.stamp" "$package_stamp"; then
    echo "Installing into $dir: ${packages[*]}"
    run_in "$dir" sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" && apt-get clean' \
      sh "${packages[@]}" >"$dir.packages.log" 2>&1 ||
      { echo "debian-root: installing packages failed; see $dir.packages.log" >&2; exit 1; }
    printf '%s' "$package_stamp" >"$dir.packages.stamp"
  fi
}

run_in() {
  local dir=$1
  shift
  dir=$(realpath "$dir")
  local binds=()
  while [ "${1:-}" = --bind ]; do
    [ $# -ge 2 ] || usage
    binds+=("$(realpath "$2")")
    shift 2
  done
  [ $# -ge 1 ] || usage
  local mounted=()
  undo_mounts() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
      "${as_root[@]}" umount -R -l "${mounted[$i]}" 2>/dev/null || true
    done
  }
  trap undo_mounts EXIT
  trap 'exit 130' INT TERM
  local m
  for m in proc sys dev run; do
    "${as_root[@]}" mkdir -p "$dir/$m"
    mountpoint -q "$dir/$m" && continue
    case "$m" in
      proc) "${as_root[@]}" mount -t proc proc "$dir/proc" ;;
      sys) "${as_root[@]}" mount -t sysfs sysfs "$dir/sys" ;;
      dev) "${as_root[@]}" mount --rbind /dev "$dir/dev" && "${as_root[@]}" mount --make-rslave "$dir/dev" ;;
      run) "${as_root[@]}" mount -t tmpfs tmpfs "$dir/run" ;;
    esac
    mounted+=("$dir/$m")
  done
  local path
  for path in "${binds[@]}"; do
    "${as_root[@]}" mkdir -p "$dir$path"
    "${as_root[@]}" mount --bind "$path" "$dir$path"
    mounted+=("$dir$path")
  done
  local rc=0
  "${as_root[@]}" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" chroot "$dir" "$@" || rc=$?
  undo_mounts
  mounted=()
  trap - EXIT INT TERM
  return "$rc"
}

[ $# -ge 2 ] || usage
command=$1
shift
case "$command" in
  make)
    [ $# -ge 2 ] || usage
    make_root "$@"
    ;;
  run)
    [ $# -ge 2 ] || usage
    run_in "$@"
    ;;
  *) usage ;;
esac
