#!/usr/bin/env bash
# Runs tests under sanitizers; any report fails the run.
#
#   scripts/sanitize.sh [address]      AddressSanitizer + UndefinedBehaviorSanitizer (build/sanitize):
#                                      the module and the native tests of the threaded, purging and
#                                      lifetime paths (sanitize_tests), then the whole Python suite
#                                      against that module but for what PY_SKIP (scripts/lib/py_skip.sh) names.
#   scripts/sanitize.sh address-all    the same build, and the whole native suite under it.
#   scripts/sanitize.sh thread         ThreadSanitizer (build/tsan): the host library and the native
#                                      tests of its threads (tests/native/threads), the worker pool
#                                      and parallel plans, stream tables and engines.
#   scripts/sanitize.sh thread-module  ThreadSanitizer (build/tsan-module): the module itself, loaded
#                                      into the (uninstrumented) interpreter, and the Python test
#                                      files that start threads, their child processes included.
#                                      Any report outside what scripts/tsan-module.supp names (the
#                                      interpreter's and libraries' own internals) fails the run.
#                                      Not part of CI: a second whole build and the tests under the
#                                      sanitizer would not fit its time.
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
. scripts/lib/stages.sh
if [[ ! "$MODE" =~ ^(address|address-all|thread|thread-module)$ ]]; then
  echo "usage: $0 [address|address-all|thread|thread-module]" >&2
  exit 2
fi

. scripts/lib/py_skip.sh

# The main build's uninstrumented numerical objects (build/py, made by scripts/setup.sh), brought
# up to date, stand in for the sanitizer builds' own: the heaviest files to compile, and
# instrumented they would cost twice that again for code that is mostly the libraries beneath.
MAIN_BUILD=${MAIN_BUILD:-build/py}
NUMERIC_FROM=
stage_begin "$MODE build"
if [ -f "$MAIN_BUILD/build.ninja" ]; then
  ninja -C "$MAIN_BUILD" -j "$JOBS" Pellan >/dev/null
  NUMERIC_FROM=$PWD/$MAIN_BUILD
fi

# -Og -g1: line numbers in reports at a fraction of full debug information's compile time. The
# instrumented code compiles in about 70% of -O1's time and the tests run about 6% slower.
# -DNDEBUG as in the shipped build, so the tests see its behaviour and texts.
FLAGS="-Og -g1 -DNDEBUG"

# address_build DIR [TARGET...]
address_build() {
  B=$1; shift
  cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$FLAGS" \
    -DZIRA_SANITIZE=ON -DZIRA_SANITIZE_UNDEFINED=ON -DZIRA_BUILD_TESTS=ON -DZIRA_BUILD_PYTHON=ON \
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
  # Each allocation and free saves its stack: 8 frames (of 30) find the caller in our code and take
  # a few percent off the run; what is detected does not change.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0:malloc_context_size=8}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
}

case "$MODE" in
  address)
    # The module, its copy built for another interpreter version (test_import refuses it) and
    # the native tests.
    address_build build/sanitize _ziraduzuz _ziraduzuz_vercheck sanitize_tests
    stage_end
    stage_begin "address tests"
    address_env
    # One shard of the native tests per core: the program alone runs its tests one after another.
    shards=()
    for ((i = 0; i < JOBS; i++)); do
      GTEST_TOTAL_SHARDS=$JOBS GTEST_SHARD_INDEX=$i "$B/tests/native/sanitize_tests" >"$B/sanitize_tests.$i.log" 2>&1 &
      shards+=($!)
    done
    failed=0
    for i in "${!shards[@]}"; do
      wait "${shards[$i]}" || failed=1
      cat "$B/sanitize_tests.$i.log"
    done
    [ "$failed" = 0 ]
    skip=()
    for t in "${PY_SKIP[@]}"; do
      if [[ "$t" == *::* ]]; then skip+=(--deselect "$t"); else skip+=(--ignore "$t"); fi
    done
    # Under the sanitizer a worker holds several times the memory, and the suite's largest test
    # alone about 6 GB (three workers peaked at 8.7 GB): one worker more than the cores, as in the
    # plain run, only where memory has room for it, else one per core.
    workers=$JOBS
    avail_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
    if [ "${avail_kb:-0}" -ge $(((JOBS + 1) * 5 * 1024 * 1024)) ]; then workers=$((JOBS + 1)); fi
    # The interpreter is not instrumented: the runtime is preloaded, with the C++ library so that
    # its exception interceptor finds the real one; the interpreter's own arenas are no leak.
    LD_PRELOAD="$(${CXX:-c++} -print-file-name=libasan.so) $(${CXX:-c++} -print-file-name=libstdc++.so)" \
      ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" \
      PYTHONPATH="$PWD/$B/python" ZIRA_BUILD_DIR="$PWD/$B" \
      "$PY" -m pytest -q -p no:cacheprovider -n "$workers" --dist loadfile tests/python "${skip[@]}"
    stage_end
    ;;
  address-all)
    address_build build/sanitize
    stage_end
    stage_begin "address-all tests"
    address_env
    ctest --test-dir "$B" --output-on-failure -j "$JOBS"
    stage_end
    ;;
  thread)
    B=build/tsan
    cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$FLAGS" \
      -DZIRA_TSAN=ON -DZIRA_BUILD_TESTS=ON -DZIRA_BUILD_PYTHON=OFF -DZIRA_NUMERIC_OBJECTS_FROM="$NUMERIC_FROM" \
      -DZIRA_UNITY="$UNITY" >/dev/null
    unity_or_per_file "$B" pellan_thread_tests
    stage_end
    stage_begin "thread tests"
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
    ctest --test-dir "$B" --output-on-failure -j "$JOBS"
    stage_end
    ;;
  thread-module)
    B=build/tsan-module
    cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$FLAGS" \
      -DZIRA_TSAN=ON -DZIRA_BUILD_TESTS=OFF -DZIRA_BUILD_PYTHON=ON -DPython_EXECUTABLE="$PY" \
      -DZIRA_NUMERIC_OBJECTS_FROM="$NUMERIC_FROM" -DZIRA_UNITY="$UNITY" >/dev/null
    unity_or_per_file "$B" _ziraduzuz
    stage_end
    stage_begin "thread-module tests"
    # The files that start threads of their own; a new one joins by doing so.
    mapfile -t files < <(grep -l -E '^import threading|^from threading|ThreadPoolExecutor' tests/python/test_*.py)
    reports=$PWD/$B/reports
    rm -rf "$reports"
    mkdir -p "$reports"
    # The interpreter is not instrumented: the runtime is preloaded (it must come first), and sees
    # the interpreter lock and the threads through its interceptors. Every process of the run, the
    # tests' children too, writes its reports to a file of its own, read at the end. The lock-order
    # detector is off: it follows at most 64 locks a thread holds, and a fork from Python holds more
    # (the fork handlers of the allocators pyarrow and duckdb bring), which stops the process.
    LD_PRELOAD="$(${CXX:-c++} -print-file-name=libtsan.so)" \
      TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=0:detect_deadlocks=0}:suppressions=$PWD/scripts/tsan-module.supp:log_path=$reports/tsan" \
      PYTHONPATH="$PWD/$B/python" ZIRA_BUILD_DIR="$PWD/$B" \
      "$PY" -m pytest -q -p no:cacheprovider -n "$JOBS" --dist loadfile "${files[@]}"
    if compgen -G "$reports/tsan.*" >/dev/null; then
      cat "$reports"/tsan.*
      echo "sanitize.sh: ThreadSanitizer reported in $(ls "$reports" | wc -l) processes (above)" >&2
      exit 1
    fi
    stage_end
    ;;
  *)
    echo "usage: $0 [address|address-all|thread|thread-module]" >&2
    exit 2
    ;;
esac
