#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent:
# when everything is already there it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev libgl-dev
  qt6-base-private-dev
  libgtest-dev libgmock-dev
  libcurl4-openssl-dev libssl-dev libpugixml-dev nlohmann-json3-dev libssh-dev zlib1g-dev
  openssh-server openssh-client openssl python3 iproute2 util-linux
  xvfb xauth x11-utils imagemagick fonts-dejavu-core xdg-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
