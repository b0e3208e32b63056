#!/usr/bin/env bash
# Takes the README's picture of the main window under Xvfb: a transmission of
# a single machine to a throw-away mail server on the loopback address.
#   bench/gui-screenshot.sh [BUILD_DIR] [OUTPUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
output=${2:-docs/main-window.png}
tool="$build/tests/app/app_window_screenshot"
[ -x "$tool" ] || cmake --build "$build" --target app_window_screenshot

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
/usr/bin/python3 -m aiosmtpd -n -c aiosmtpd.handlers.Sink -l "127.0.0.1:$port" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
sleep 1

unset QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 1920x1080x24" "$tool" "$output" "$port"
echo "wrote $output"
