#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run its demo.
# Idempotent: packages already present are left as they are.
#   --bench-peers  also installs the VNC servers and client library that only
#                  scripts/bench_peers.sh uses (never needed to build or test the agent)
#   --pictures     also installs ImageMagick, with which scripts/dialog_pictures.sh takes its
#                  screenshots (never needed to build or test)
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libssl-dev openssl
  libsdbus-c++-dev libsystemd-dev
  libcurl4-openssl-dev
  nlohmann-json3-dev
  libspdlog-dev libfmt-dev
  libzip-dev libminizip-dev
  libturbojpeg0-dev libpng-dev
  libx11-dev libx11-xcb-dev libxcb1-dev
  libxcb-shm0-dev libxcb-randr0-dev libxcb-xfixes0-dev libxcb-xtest0-dev libxcb-damage0-dev
  libxcb-xinput-dev libxcb-screensaver0-dev libxcb-xkb-dev
  libgtk-3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev
  xvfb xauth x11-xserver-utils x11-utils x11-xkb-utils xdotool xinput
  xserver-xorg-core xserver-xorg-video-dummy
  dbus-daemon dbus python3 python3-dbusmock python3-gi
  procps psmisc
)

# Peers of the side-by-side screen-sharing benchmark.
bench_peer_packages=(x11vnc tigervnc-scraping-server libvncserver-dev)
# Screenshots of the dialog program for the README.
picture_packages=(imagemagick)
for option in "$@"; do
  case "$option" in
    --bench-peers) packages+=("${bench_peer_packages[@]}") ;;
    --pictures) packages+=("${picture_packages[@]}") ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi
