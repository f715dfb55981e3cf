#!/usr/bin/env bash
# Builds the I/O-error shim (scripts/iofault.c) into build/iofault/libiofault.so and, given a
# command, runs it with the shim preloaded: IOFAULT_* in the environment choose the call that
# fails (see the head of iofault.c). A tool outside CI:
#   IOFAULT_OP=read IOFAULT_PATH=catalogs.meta scripts/iofault.sh .venv/bin/python -c '...'
#   scripts/iofault.sh                      # only builds, and prints the library's path
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${IOFAULT_OUT:-$here/../build/iofault}
mkdir -p "$out"
lib=$(cd "$out" && pwd)/libiofault.so
if [ ! -f "$lib" ] || [ "$here/iofault.c" -nt "$lib" ]; then
  ${CC:-cc} -O2 -g -Wall -Wextra -shared -fPIC -o "$lib" "$here/iofault.c" -ldl -lpthread
fi
if [ $# -eq 0 ]; then
  echo "$lib"
  exit 0
fi
LD_PRELOAD="${LD_PRELOAD:+$LD_PRELOAD }$lib" exec "$@"
