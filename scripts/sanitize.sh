#!/usr/bin/env bash
# Runs chosen tests under a sanitizer; any report fails the run.
#
#   scripts/sanitize.sh [address]      AddressSanitizer (build/sanitize): the module and the native
#                                      tests of the threaded, purging and lifetime paths, then the
#                                      Python tests of those paths against that module.
#   scripts/sanitize.sh address-all    AddressSanitizer + UndefinedBehaviorSanitizer
#                                      (build/sanitize-all), and the whole native suite under it.
#   scripts/sanitize.sh thread         ThreadSanitizer (build/tsan): the host library and the native
#                                      tests of its threads (tests/native/threads), nothing else.
#
# Only what the chosen tests need is compiled, in unity batches (ZIRA_UNITY=OFF: file by file),
# so the run fits in CI without a compiler cache.
set -euo pipefail
cd "$(dirname "$0")/.."
MODE=${1:-address}
JOBS=${JOBS:-$(nproc)}
UNITY=${ZIRA_UNITY:-ON}
PY=${PYTHON:-$PWD/.venv/bin/python}
[ -x "$PY" ] || PY=$(command -v python3)

# Python tests of faults that were memory errors, races or crashes, and their property tests.
PY_TESTS=(
  tests/python/test_concurrent_table_reads.py
  tests/python/test_stream_cache_purge.py
  tests/python/test_simulator_hostile_quotes.py
  tests/python/test_backtest_property.py
  tests/python/test_backtest_jit_entries.py
  tests/python/test_interpreter_exit.py
  tests/python/test_convert_sequences.py
  tests/python/test_nested_values.py
  tests/python/test_convert_arrow_in_place.py
)

# The main build's uninstrumented numerical objects (build/py, made by scripts/setup.sh), brought
# up to date, stand in for the sanitizer builds' own: their tests do not reach them.
MAIN_BUILD=${MAIN_BUILD:-build/py}
NUMERIC_FROM=
if [[ "$MODE" =~ ^(address|address-all|thread)$ ]] && [ -f "$MAIN_BUILD/build.ninja" ]; then
  ninja -C "$MAIN_BUILD" -j "$JOBS" Pellan >/dev/null
  NUMERIC_FROM=$PWD/$MAIN_BUILD
fi

# address_build DIR UNDEFINED [TARGET...]
address_build() {
  B=$1; shift
  local undefined=$1; shift
  # -O1 -g1: line numbers in reports at a fraction of full debug information's compile time.
  cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DZIRA_SANITIZE=ON -DZIRA_SANITIZE_UNDEFINED="$undefined" -DZIRA_BUILD_TESTS=ON -DZIRA_BUILD_PYTHON=ON \
    -DPython_EXECUTABLE="$PY" -DZIRA_NUMERIC_OBJECTS_FROM="$NUMERIC_FROM" -DZIRA_UNITY="$UNITY" >/dev/null
  unity_or_per_file "$B" "$@"
}

# unity_or_per_file DIR [TARGET...]: builds; if a unity batch fails, file by file.
unity_or_per_file() {
  local dir=$1; shift
  ninja -C "$dir" -j "$JOBS" "$@" && return 0
  [ "$UNITY" = ON ] || return 1
  # Two files' file-local names meeting in one batch must cost time, not the run.
  echo "sanitize.sh: the unity build failed (names clashing across files?); building file by file" >&2
  cmake "$dir" -DZIRA_UNITY=OFF >/dev/null
  ninja -C "$dir" -j "$JOBS" "$@"
}

address_env() {
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
}

case "$MODE" in
  address)
    address_build build/sanitize OFF _ziraduzuz sanitize_tests
    address_env
    "$B/tests/native/sanitize_tests"
    # The interpreter is not instrumented: the runtime is preloaded, with the C++ library so that
    # its exception interceptor finds the real one; the interpreter's own arenas are no leak.
    LD_PRELOAD="$(${CXX:-c++} -print-file-name=libasan.so) $(${CXX:-c++} -print-file-name=libstdc++.so)" \
      ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" \
      PYTHONPATH="$PWD/$B/python" ZIRA_BUILD_DIR="$PWD/$B" \
      "$PY" -m pytest -q -p no:cacheprovider "${PY_TESTS[@]}"
    ;;
  address-all)
    address_build build/sanitize-all ON
    address_env
    ctest --test-dir "$B" --output-on-failure -j "$JOBS"
    ;;
  thread)
    B=build/tsan
    cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
      -DZIRA_TSAN=ON -DZIRA_BUILD_TESTS=ON -DZIRA_BUILD_PYTHON=OFF -DZIRA_NUMERIC_OBJECTS_FROM="$NUMERIC_FROM" \
      -DZIRA_UNITY="$UNITY" >/dev/null
    unity_or_per_file "$B" pellan_thread_tests
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
    ctest --test-dir "$B" --output-on-failure -j "$JOBS"
    ;;
  *)
    echo "usage: $0 [address|address-all|thread]" >&2
    exit 2
    ;;
esac
