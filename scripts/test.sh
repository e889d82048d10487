#!/usr/bin/env bash
# Builds everything and runs every test: the full build with the UI, the real program and the
# private CUPS scheduler and Secret Service, then the GUI-free tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEMBRA_GUI=ON -DTEMBRA_SANITIZE=OFF -DTEMBRA_SKIP_MODULES=
ninja -C build
(cd build && ctest --output-on-failure -j "$jobs" --timeout 900)

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTEMBRA_GUI=OFF -DTEMBRA_SANITIZE=ON -DTEMBRA_SKIP_MODULES=
ninja -C build-asan
(cd build-asan && ctest -L '^gui-free$' --output-on-failure -j "$jobs" --timeout 900)
