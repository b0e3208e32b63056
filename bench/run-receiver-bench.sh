#!/usr/bin/env bash
# Builds statusReceiver and the mail generator optimised and runs the
# receiver's benchmark (as root: a private PostgreSQL and Dovecot are
# started). Arguments go to bench/receiver_bench.py, e.g.
#   bench/run-receiver-bench.sh --machines 20 --days 5 --attachment-kb 1024
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DEMAILCLIENT_BUILD_BENCH=ON -DEMAILCLIENT_BUILD_TESTS=OFF >/dev/null
if ! cmake --build "$build" -j "${EMAILCLIENT_JOBS:-2}" --target statusReceiver receiver_bench \
    >"$build/receiver-bench-build.log" 2>&1; then
  cat "$build/receiver-bench-build.log" >&2
  exit 1
fi
exec /usr/bin/python3 bench/receiver_bench.py --build "$build" "$@"
