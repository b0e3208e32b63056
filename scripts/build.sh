#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh release   optimised, warnings as errors
#   scripts/build.sh asan      AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/build.sh tsan      ThreadSanitizer
#   scripts/build.sh bench     optimised, with the benchmarks
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-release}
shift || true
case "$kind" in
  release) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DEMAILCLIENT_WERROR=ON) ;;
  asan)    opts=(-DCMAKE_BUILD_TYPE=Debug -DEMAILCLIENT_WERROR=ON -DEMAILCLIENT_SANITIZE=ON -DCMAKE_CXX_FLAGS=-O1) ;;
  tsan)    opts=(-DCMAKE_BUILD_TYPE=Debug -DEMAILCLIENT_WERROR=ON -DEMAILCLIENT_TSAN=ON -DCMAKE_CXX_FLAGS=-O1) ;;
  bench)   opts=(-DCMAKE_BUILD_TYPE=Release -DEMAILCLIENT_BUILD_BENCH=ON -DEMAILCLIENT_BUILD_TESTS=OFF) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac

cmake -S . -B "build/$kind" -G Ninja "${opts[@]}" "$@" >/dev/null
# EMAILCLIENT_TARGETS (blank-separated) builds only those targets.
cmake --build "build/$kind" -j "${EMAILCLIENT_JOBS:-2}" ${EMAILCLIENT_TARGETS:+--target $EMAILCLIENT_TARGETS}
