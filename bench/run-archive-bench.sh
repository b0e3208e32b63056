#!/usr/bin/env bash
# Builds the archive benchmark and runs it: our writer against Python's
# zipfile and Info-ZIP zip on a generated machine-log tree, the 1 GiB memory
# check, 10k against 50k small files, and the container encoder against cp.
# Needs python3, zip and /usr/bin/time (scripts/install-deps.sh installs them).
#   bench/run-archive-bench.sh [--rounds N] [--workdir DIR] [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DEMAILCLIENT_BUILD_BENCH=ON -DEMAILCLIENT_BUILD_TESTS=OFF >/dev/null
if ! cmake --build "$build" -j "${EMAILCLIENT_JOBS:-2}" --target archive_bench >"$build/bench-build.log" 2>&1; then
  cat "$build/bench-build.log" >&2
  exit 1
fi

# The Python whose zipfile is compared: the system one, on the system zlib.
exec "${EMAILCLIENT_BENCH_PYTHON:-/usr/bin/python3}" bench/archive_bench.py --tool "$build/bench/archive_bench" "$@"
