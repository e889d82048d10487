#!/usr/bin/env bash
# Builds the program and runs it. Without a display it runs under a virtual one.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEMBRA_GUI=ON -DTEMBRA_SANITIZE=OFF -DTEMBRA_SKIP_MODULES=
ninja -C build tembra-printer-client
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a build/app/tembra-printer-client "$@"
fi
exec build/app/tembra-printer-client "$@"
