#!/usr/bin/env bash
# Installs what is missing, builds the tests into ./build-test (no
# benchmarks) with AddressSanitizer and UndefinedBehaviorSanitizer, and runs
# every test there. The program that scripts/run.sh builds into ./build is not
# touched. SKIV_SANITIZE=OFF in the environment builds the tests without the
# sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Line tables only, -O1 for the code under test, and the test programs' own
# files at -O0 in batches of eight: the build is most of the time on a small
# machine, and the sanitizers' reports still name functions and lines.
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DSKIV_TEST_OPTIMIZE=-O0 -DSKIV_TEST_UNITY=ON \
  -DSKIV_SANITIZE="${SKIV_SANITIZE:-ON}" -DSKIV_BUILD_TESTS=ON -DSKIV_BUILD_BENCH=OFF >/dev/null
cmake --build build-test -j "$(nproc)"
cd build-test
# Most tests wait on tmux, git and child processes rather than compute, so
# twice as many run at once as there are cores; the window journeys and the
# interface's unit tests count as two each.
ctest --output-on-failure -j "$(( 2 * $(nproc) ))" --timeout 600
