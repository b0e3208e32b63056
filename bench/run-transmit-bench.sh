#!/usr/bin/env bash
# Builds emailClient optimised and measures --transmit-now against a loopback
# SMTP server:
#   bench/run-transmit-bench.sh [--rounds N] [--quick]
#     on a generated machine-log tree, next to Python's zipfile;
#   bench/run-transmit-bench.sh --memory [--baseline CLIENT] [--rounds N] [--quick]
#     peak memory and wall time with a 1 GiB attachment and the generated tree.
set -euo pipefail
cd "$(dirname "$0")/.."

script=bench/transmit_bench.py
if [[ "${1:-}" == --memory ]]; then
  script=bench/transmit_memory_bench.py
  shift
fi

build=build/bench-transmit
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DEMAILCLIENT_BUILD_BENCH=ON -DEMAILCLIENT_BUILD_TESTS=OFF -DEMAILCLIENT_BUILD_GUI=OFF >/dev/null
cmake --build "$build" -j "${EMAILCLIENT_JOBS:-2}" --target emailClient >"$build/transmit-build.log" 2>&1 ||
  { cat "$build/transmit-build.log" >&2; exit 1; }

exec /usr/bin/python3 "$script" --client "$build/app/emailClient" "$@"
