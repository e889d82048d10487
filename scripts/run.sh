#!/usr/bin/env bash
# Builds the program and runs it. Without a display it runs under a virtual one.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset full
cmake --build --preset full --target tembra-printer-client
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi

# Software rendering only where no GPU works: on the virtual display, on a machine without a
# render node it may open, or where OpenGL is itself emulated on the processor (llvmpipe,
# softpipe). There the page is composited in software and Qt Quick draws the window with its
# software renderer as well, which costs a fraction of emulated OpenGL. Nothing then draws with
# OpenGL, so on X11 Qt does not load its GLX integration either: that loads the whole OpenGL
# driver stack at start (about 150 ms before the page can start loading, and its memory). Each
# variable, when set, is kept as it is.
gpu_works() {
  [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ] || return 1
  local node usable=
  for node in /dev/dri/renderD*; do
    if [ -r "$node" ] && [ -w "$node" ]; then usable=1; fi
  done
  [ -n "$usable" ] || return 1
  if command -v glxinfo >/dev/null 2>&1 && [ -n "${DISPLAY:-}" ]; then
    ! glxinfo -B 2>/dev/null | grep -qiE 'renderer string:.*(llvmpipe|softpipe|swrast)'
  fi
}
if ! gpu_works; then
  export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu}"
  export QT_QUICK_BACKEND="${QT_QUICK_BACKEND:-software}"
  export QT_XCB_GL_INTEGRATION="${QT_XCB_GL_INTEGRATION:-none}"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a build/app/tembra-printer-client "$@"
fi
exec build/app/tembra-printer-client "$@"
