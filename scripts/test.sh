#!/usr/bin/env bash
# Builds everything and runs every test: the full build with the UI, the real program and the
# private CUPS scheduler and Secret Service, and every benchmark once in its quick form (figures
# printed, not judged; one that fails or gets no figure fails the run), then the GUI-free tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the runtime's, the HTTP client's, the
# listener's and the print jobs' tests under ThreadSanitizer (building only the six test
# programs they need), then builds the fuzz targets with clang and runs each for a short fixed
# time on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEMBRA_GUI=ON -DTEMBRA_SANITIZE=OFF
ninja -C build
(cd build && ctest --output-on-failure -j "$jobs" --timeout 900)
bench/run_all.sh build --quick

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTEMBRA_GUI=OFF -DTEMBRA_SANITIZE=ON
ninja -C build-asan
(cd build-asan && ctest -L '^gui-free$' --output-on-failure -j "$jobs" --timeout 900)

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEMBRA_GUI=OFF -DTEMBRA_SANITIZE=OFF -DTEMBRA_TSAN=ON
ninja -C build-tsan runtime_test net_test realtime_test jobs_test jobs_cups_test jobs_stream_faults_test
(cd build-tsan && ctest -L '^tsan$' --output-on-failure -j "$jobs" --timeout 900)

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DTEMBRA_GUI=OFF -DTEMBRA_TESTS=OFF -DTEMBRA_SANITIZE=OFF -DTEMBRA_FUZZ=ON
ninja -C build-fuzz
scripts/fuzz.sh 30
