#!/usr/bin/env bash
# Builds emailClient optimised and measures --transmit-now on a generated
# machine-log tree against a loopback SMTP server, next to Python's zipfile.
#   bench/run-transmit-bench.sh [--rounds N] [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench-transmit
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DEMAILCLIENT_BUILD_BENCH=ON -DEMAILCLIENT_BUILD_TESTS=OFF -DEMAILCLIENT_BUILD_GUI=OFF >/dev/null
cmake --build "$build" -j "${EMAILCLIENT_JOBS:-2}" --target emailClient >"$build/transmit-build.log" 2>&1 ||
  { cat "$build/transmit-build.log" >&2; exit 1; }

exec /usr/bin/python3 bench/transmit_bench.py --client "$build/app/emailClient" "$@"
