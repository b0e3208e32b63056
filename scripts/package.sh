#!/usr/bin/env bash
# Makes the Debian package in one command: sets up a fresh Debian machine (as
# root), builds the program and its relay mailer, and lets CPack lay them out
# under /usr with their dependencies found by dpkg-shlibdeps; from the same
# build, the package statusreceiver of the receiving side.
#   scripts/package.sh            optimised build in build/package
#   scripts/package.sh release    reuse the tested build tree build/release
# Prints the path of the emailclient .deb as its last line, the path of the
# statusreceiver .deb on the line before.
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-package}
if [ "$(id -u)" = 0 ]; then
  scripts/install-deps.sh
fi
case "$kind" in
  package) opts=(-DCMAKE_BUILD_TYPE=Release -DEMAILCLIENT_WERROR=ON -DEMAILCLIENT_BUILD_TESTS=OFF) ;;
  release) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DEMAILCLIENT_WERROR=ON) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
dir="build/$kind"
cmake -S . -B "$dir" -G Ninja "${opts[@]}" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$dir" -j "${EMAILCLIENT_JOBS:-2}" --target emailClient blat emailclient_docs \
  statusReceiver statusreceiver_docs
rm -f "$dir"/emailclient_*.deb "$dir"/statusreceiver_*.deb
(cd "$dir" && cpack -G DEB >/dev/null && cpack -G DEB --config CPackStatusReceiverConfig.cmake >/dev/null)
ls "$PWD/$dir"/statusreceiver_*.deb
ls "$PWD/$dir"/emailclient_*.deb
