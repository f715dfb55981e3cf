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
# The compiler, the Python headers and venv (the README's first packages): a fresh Debian or
# Ubuntu image may lack each.
PY=${PYTHON:-python3}
command -v g++ >/dev/null || need_apt+=(g++)
if command -v "$PY" >/dev/null; then
  PY_INCLUDE=$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
  [ -f "$PY_INCLUDE/Python.h" ] || need_apt+=(python3-dev)
  # Debian keeps ensurepip, which venv needs for pip, in python3-venv.
  "$PY" -c 'import ensurepip, venv' 2>/dev/null || need_apt+=(python3-venv)
else
  need_apt+=(python3 python3-dev python3-venv)
fi
if [ ${#need_apt[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

if [ ! -f "$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')/Python.h" ]; then
  echo "setup.sh: $PY has no development headers (Python.h); install them for that Python" >&2
  exit 1
fi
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
# pip builds silently: the build's own counter, read from its verbose log, shows how far it is
# every tenth of the way; a failed build shows the log's end.
install_module() {
  local log=build/pip-install.log status
  mkdir -p build
  python -m pip install -v --no-build-isolation . \
    -C build-dir=build/py \
    -C cmake.define.ZIRA_BUILD_TESTS=ON \
    -C cmake.define.ZIRA_UNITY="$1" 2>&1 | tee "$log" | awk -F'[][/]' '
      /^ *\[[1-9][0-9]*\/[0-9]+\] / {
        if ($2 + 0 < last) shown = 0
        last = $2 + 0; p = int(100 * $2 / $3)
        if (p >= shown) { printf "  build %s/%s (%d%%)\n", $2, $3, p; fflush(); shown = p - p % 10 + 10 }
      }'
  status=${PIPESTATUS[0]}
  [ "$status" -eq 0 ] || tail -n 60 "$log" >&2
  return "$status"
}
stage_begin "plain build"
if ! install_module "$UNITY"; then
  [ "$UNITY" = ON ] || exit 1
  # Two files' file-local names meeting in one batch must cost time, not the run.
  echo "setup.sh: the unity build failed (names clashing across files?); building file by file" >&2
  install_module OFF
fi
stage_end
