#!/usr/bin/env bash
# Sets up everything and runs the whole test suite: native (ctest) and Python (pytest), the Python
# suite (with no pytest arguments) under AddressSanitizer with UndefinedBehaviorSanitizer
# (scripts/sanitize.sh) and what that run leaves out against the installed module, then the native
# thread tests under ThreadSanitizer. With pytest arguments: the native tests and those Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/stages.sh
./scripts/setup.sh
. .venv/bin/activate
# Every core already runs a test worker: a BLAS thread pool in each would only spin beside them.
export OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-1}
# Every worker of every run collects the whole suite: the first run compiles the test files (and
# their assertion rewriting) once, and the later ones read them back.
unset PYTHONDONTWRITEBYTECODE
stage_begin "native tests"
ctest --test-dir build/py --output-on-failure -j "$(nproc)"
stage_end
# The installed module is under test; the build tree only lends the vercheck build.
# One worker per core and one more, as tests that wait on threads, sockets or child processes
# leave their core idle meanwhile; the tests keep to their own temporary folders and free ports.
# Each file runs whole in one worker, in its order, so module-level random data is the serial run's.
# Given pytest arguments, only those tests run, here. A whole run hands the Python suite to the
# address run (the module under AddressSanitizer and UndefinedBehaviorSanitizer, the same kernels)
# and runs here, against the installed module, what that run leaves out or checks less
# (scripts/lib/py_skip.sh): every test runs once, against the strictest build that can run it.
if [ $# -eq 0 ]; then
  . scripts/lib/py_skip.sh
  selection=("${PY_SKIP[@]}" "${PY_RELEASE_TOO[@]}")
else
  selection=(tests/python "$@")
fi
stage_begin "Python tests"
ZIRA_BUILD_DIR="$PWD/build/py" python -m pytest -q -p no:cacheprovider -n "$(($(nproc) + 1))" --dist loadfile \
  "${selection[@]}"
stage_end
if [ $# -eq 0 ]; then
  ./scripts/sanitize.sh address
  ./scripts/sanitize.sh thread
fi
