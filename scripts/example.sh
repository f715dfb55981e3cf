#!/usr/bin/env bash
# Sets up everything and runs the quick-start example end to end.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
. .venv/bin/activate
python examples/quickstart.py
python examples/backtest_stock.py
