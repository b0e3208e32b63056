#!/usr/bin/env bash
# Sets up a fresh Debian machine (as root), builds the client and runs it.
# Arguments are passed to emailClient.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" = 0 ]; then
  scripts/install-deps.sh
fi
scripts/build.sh release
exec build/release/app/emailClient "$@"
