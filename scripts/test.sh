#!/usr/bin/env bash
# Builds everything and runs every test: the full build with the UI, the real program and the
# private CUPS scheduler and Secret Service, and every benchmark once in its quick form (figures
# printed, not judged; one that fails or gets no figure fails the run), then the GUI-free tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the runtime's, the HTTP client's, the
# listener's and the print jobs' tests under ThreadSanitizer (building only the six test
# programs they need), then builds the fuzz targets with clang and runs each for a short fixed
# time on its seed corpus.
#
# Every build is a unity build (CMakePresets.json): the files of one target compile together,
# so the headers and templates they share are compiled once per target, which halves the build.
# The sanitizer and fuzz builds, which exist only to run checks, keep line tables only.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
# The full tree's tests spend most of their time waiting on printers, streams and the page:
# three run per core.

cmake --preset full
cmake --build --preset full
ctest --preset full -j "$((jobs * 3))"
bench/run_all.sh build --quick

cmake --preset asan
cmake --build --preset asan
ctest --preset asan -j "$jobs"

cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan -j "$jobs"

cmake --preset fuzz
cmake --build --preset fuzz
scripts/fuzz.sh 30
