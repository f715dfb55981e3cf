#!/usr/bin/env bash
# Sets up a fresh machine: system packages, a virtualenv with the Python
# dependencies, and the module built and installed into it.
# The build tree (build/py) is kept so native tests run from the same build.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/stages.sh

stage_begin "set-up"

need_apt=()
[ -f /usr/include/gtest/gtest.h ] || need_apt+=(libgtest-dev libgmock-dev)
command -v ccache >/dev/null || need_apt+=(ccache)
[ -f /usr/include/openssl/evp.h ] || need_apt+=(libssl-dev)
[ -f /usr/include/lz4.h ] || need_apt+=(liblz4-dev)
[ -f /usr/include/zlib.h ] || need_apt+=(zlib1g-dev)
[ -f /usr/include/sqlite3.h ] || need_apt+=(libsqlite3-dev)
[ -d /usr/include/eigen3 ] || need_apt+=(libeigen3-dev)
[ -f /usr/include/boost/math/distributions.hpp ] || need_apt+=(libboost-math-dev)
[ -f /usr/include/nlopt.h ] || need_apt+=(libnlopt-dev)
[ -f /usr/include/lapacke.h ] || need_apt+=(liblapacke-dev libopenblas-dev)
[ -f /usr/include/glpk.h ] || need_apt+=(libglpk-dev)
[ -f /usr/include/openssl/evp.h ] || need_apt+=(libssl-dev)
[ -f /usr/include/zstd.h ] || need_apt+=(libzstd-dev)
[ -f /usr/include/nlohmann/json.hpp ] || need_apt+=(nlohmann-json3-dev)
[ -f /usr/include/zip.h ] || need_apt+=(libzip-dev)
[ -f /usr/include/pcre2.h ] || need_apt+=(libpcre2-dev)
if [ ${#need_apt[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
[ -x .venv/bin/python ] || "$PY" -m venv .venv
. .venv/bin/activate
python -m pip install -q --upgrade pip
python -m pip install -q -r requirements-dev.txt
stage_end

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# A fresh clone builds in unity batches, a fraction of the time of file by file (CI builds so too).
# An existing build tree keeps how it was configured, so a developer's tree set to file by file
# (ZIRA_UNITY=OFF ./scripts/setup.sh) rebuilds only what changed.
if [ -n "${ZIRA_UNITY:-}" ]; then
  UNITY=$ZIRA_UNITY
elif [ -f build/py/CMakeCache.txt ]; then
  UNITY=$(sed -n 's/^ZIRA_UNITY:BOOL=//p' build/py/CMakeCache.txt)
fi
UNITY=${UNITY:-ON}
install_module() {
  python -m pip install -q --no-build-isolation . \
    -C build-dir=build/py \
    -C cmake.define.ZIRA_BUILD_TESTS=ON \
    -C cmake.define.ZIRA_UNITY="$1"
}
stage_begin "plain build"
if ! install_module "$UNITY"; then
  [ "$UNITY" = ON ] || exit 1
  # Two files' file-local names meeting in one batch must cost time, not the run.
  echo "setup.sh: the unity build failed (names clashing across files?); building file by file" >&2
  install_module OFF
fi
stage_end
