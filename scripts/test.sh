#!/usr/bin/env bash
# Installs what is missing, builds the tests into ./build-test (no
# benchmarks), and runs every test there. The program that scripts/run.sh
# builds into ./build is not touched.
# SKIV_SANITIZE=ON in the environment builds them with AddressSanitizer and
# UndefinedBehaviorSanitizer instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSKIV_SANITIZE="${SKIV_SANITIZE:-OFF}" -DSKIV_BUILD_TESTS=ON -DSKIV_BUILD_BENCH=OFF >/dev/null
cmake --build build-test -j "$(nproc)"
cd build-test
ctest --output-on-failure -j "$(nproc)" --timeout 600
