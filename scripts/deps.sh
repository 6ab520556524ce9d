#!/usr/bin/env bash
# Installs the Debian packages the project builds, runs and tests with.
# Does nothing when they are all there already.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libgtest-dev libgmock-dev
  libssl-dev openssl
  nlohmann-json3-dev
  libpcsclite-dev pcscd vsmartcard-vpcd
  opensc yubico-piv-tool
  clang libclang-rt-14-dev clang-format
  groff-base
  ccache
  chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
