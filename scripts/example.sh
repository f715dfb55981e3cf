#!/usr/bin/env bash
# Sets up everything and runs every example script end to end.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
. .venv/bin/activate
for script in examples/*.py; do
  echo "== $script"
  python "$script"
done
