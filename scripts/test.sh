#!/usr/bin/env bash
# Sets up everything and runs the whole test suite: native (ctest) and Python (pytest),
# then, for a whole-suite run (no pytest arguments), the sanitizer runs of scripts/sanitize.sh:
# AddressSanitizer with UndefinedBehaviorSanitizer, then ThreadSanitizer.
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
stage_begin "Python tests"
ZIRA_BUILD_DIR="$PWD/build/py" python -m pytest -q -p no:cacheprovider -n "$(($(nproc) + 1))" --dist loadfile \
  tests/python "$@"
stage_end
if [ $# -eq 0 ]; then
  ./scripts/sanitize.sh address
  ./scripts/sanitize.sh thread
fi
