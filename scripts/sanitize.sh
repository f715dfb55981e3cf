#!/usr/bin/env bash
# Builds the host library, the plugins and the native tests with AddressSanitizer
# and UndefinedBehaviorSanitizer (build/sanitize, no Python module) and runs the
# GoogleTest suite under them; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DZIRA_SANITIZE=ON -DZIRA_BUILD_TESTS=ON -DZIRA_BUILD_PYTHON=OFF >/dev/null
ninja -C build/sanitize -j "$JOBS"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build/sanitize --output-on-failure -j "$JOBS"
