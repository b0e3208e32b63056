#!/usr/bin/env bash
# The Windows stage of the tests: cross-builds the core, the mail library, the
# headless emailClient.exe, the relay mailer and their tests with mingw-w64
# (warnings as errors) and runs the tests under Wine, in a fresh Wine prefix.
# Servers the tests need run natively; the Windows programs reach them over
# loopback. Called by scripts/test.sh after the native stages.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)

deps=$(scripts/windows-deps.sh)
libdeflate=$(scripts/windows-deps-libdeflate.sh)
echo "=== build: windows (mingw-w64, dependencies in $deps and $libdeflate)"
cmake -S . -B build/mingw -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DEMAILCLIENT_WINDOWS_DEPS="$deps" -DEMAILCLIENT_WINDOWS_LIBDEFLATE="$libdeflate" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEMAILCLIENT_WERROR=ON \
  -DEMAILCLIENT_BUILD_GUI=OFF "$@" >/dev/null
cmake --build build/mingw -j "${EMAILCLIENT_JOBS:-2}"
built=$(date +%s)

echo "=== test: windows (under Wine)"
prefix=$PWD/build/mingw/wineprefix
# Wine run by root ignores read-only files: root runs the tests as a plain user.
if [ "$(id -u)" = 0 ]; then
  export EMAILCLIENT_WINE_USER=${EMAILCLIENT_WINE_USER:-nobody}
fi
stop_wine() {
  if [ -n "${EMAILCLIENT_WINE_USER:-}" ]; then
    WINEPREFIX=$prefix setpriv --reuid="$EMAILCLIENT_WINE_USER" \
      --regid="$(id -g "$EMAILCLIENT_WINE_USER")" --init-groups -- wineserver -k
  else
    WINEPREFIX=$prefix wineserver -k
  fi >/dev/null 2>&1 || true
}
stop_wine
rm -rf "$prefix" "$prefix.lock"
trap stop_wine EXIT
status=0
(cd build/mingw && ctest --output-on-failure -j 2 --timeout 600) || status=1
echo "=== windows stage: build $((built - started)) s, tests $(($(date +%s) - built)) s"
exit $status
