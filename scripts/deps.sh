#!/usr/bin/env bash
# Installs what building and testing the program needs on Debian 12, when it is missing.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git
  # libraries
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev qt6-websockets-dev libqt6webenginecore6-bin
  qcoro-qt6-dev qtkeychain-qt6-dev nlohmann-json3-dev libssl-dev libsodium-dev libbrotli-dev
  libcups2-dev
  # the web UI build (Node.js and npm: see below)
  python3 python3-brotli fonttools fonts-noto-core
  # tests: GoogleTest, the fake service's HTTP server, a private CUPS scheduler, a private
  # Secret Service, a virtual display, update signing
  googletest libgtest-dev libgmock-dev libcpp-httplib-dev
  cups cups-daemon cups-client
  dbus dbus-daemon dbus-bin gnome-keyring libsecret-1-0
  xvfb xauth minisign chromium
  # tests of the desktop side: a tray host, clicks and screenshots on the virtual display, the
  # desktop entry's validator and database, the updater's test certificate, the .deb and a look
  # at its program (readelf)
  trayer xdotool imagemagick libx11-dev desktop-file-utils openssl dpkg-dev binutils
  # the fuzz targets: clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-14-dev
)

# Node.js and npm come from Debian unless the machine already has them (a Node.js build from
# elsewhere carries its own npm and conflicts with Debian's npm package).
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
