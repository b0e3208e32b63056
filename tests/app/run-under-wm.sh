#!/usr/bin/env bash
# Runs a window test on Xvfb (1920 x 1080) under icewm, a window manager with
# a taskbar, once it has published its work area.
#   tests/app/run-under-wm.sh TEST_PROGRAM [ARGS...]
# Exits 77 (skipped) where Xvfb or icewm is missing.
set -euo pipefail
if ! command -v xvfb-run >/dev/null || ! command -v icewm >/dev/null || ! command -v xprop >/dev/null; then
  echo "xvfb-run, icewm or xprop missing: window manager test skipped"
  exit 77
fi
inner='
  set -euo pipefail
  home=$(mktemp -d)
  trap "kill \$wm 2>/dev/null || true; rm -rf \"\$home\"" EXIT
  HOME=$home icewm >"$home/wm.log" 2>&1 &
  wm=$!
  # icewm announces the room its taskbar leaves once it runs.
  for _ in $(seq 300); do
    area=$(xprop -root _NET_WORKAREA 2>/dev/null || true)
    case "$area" in *"CARDINAL) = 0, 0, 1920, 1080"*) sleep 0.1 ;; *CARDINAL*) break ;; *) sleep 0.1 ;; esac
  done
  echo "work area: ${area:-none}"
  QT_QPA_PLATFORM=xcb "$@"
'
exec xvfb-run -a -s "-screen 0 1920x1080x24" bash -c "$inner" run-under-wm "$@"
