#!/usr/bin/env bash
# Idle cost of the tray client under Xvfb while its countdown runs (the
# transmission thread hands a status line to the window about 40 times a
# second): CPU time over a window of SECONDS, peak and current memory, and
# the time from the program's start until its icon sits in the notification
# area (wmsystemtray) or, without one, until its window is on the screen.
#   bench/gui-idle.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
seconds=${2:-60}
program="$build/app/emailClient"
[ -x "$program" ] || { echo "build $program first (scripts/build.sh release)" >&2; exit 2; }
for tool in Xvfb xwininfo; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 2; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# One transmission now (it fails or not, LastDataSend is set): the client
# then counts down to the next one instead of waiting for a first one.
mkdir "$work/data"
"$program" --data-dir "$work/data" --transmit-now >/dev/null 2>&1 || true

unset QT_QPA_PLATFORM
exec 3<> "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/displayfd" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/displayfd")"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# run LABEL TRAY(yes|no)
run() {
  local label=$1 tray=$2 tray_pid="" pattern
  if [ "$tray" = yes ]; then
    command -v wmsystemtray >/dev/null || { echo "$label: wmsystemtray is missing, skipped"; return; }
    wmsystemtray >/dev/null 2>&1 &
    tray_pid=$!
    pids+=("$tray_pid")
    sleep 1
    # The icon, docked into the tray's window.
    pattern='^ +0x[0-9a-f]+ "emailClient": \("emailClient" "emailClient"\)'
  else
    pattern='"Veltrix Log Info Email Client'
  fi
  local start shown pid
  start=$(now_ms)
  "$program" --data-dir "$work/data" >"$work/program.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  shown=""
  for _ in $(seq 2000); do
    if xwininfo -root -tree 2>/dev/null | grep -Eq "$pattern"; then shown=$(now_ms); break; fi
    sleep 0.005
  done
  sleep 5
  local hz t0 t1
  hz=$(getconf CLK_TCK)
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "$label: the program ended by itself:" >&2
    cat "$work/program.log" >&2
    return 1
  fi
  t0=$(cpu_ticks "$pid")
  sleep "$seconds"
  t1=$(cpu_ticks "$pid")
  local hwm rss
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  kill -TERM "$pid"
  wait "$pid" || true
  [ -n "$tray_pid" ] && kill "$tray_pid" 2>/dev/null || true
  awk -v label="$label" -v d=$((t1 - t0)) -v hz="$hz" -v s="$seconds" -v hwm="$hwm" -v rss="$rss" \
      -v shown="${shown:+$((shown - start))}" 'BEGIN {
    printf "%s: CPU %.2f%% of one core over %d s, peak memory %.1f MiB, now %.1f MiB, shown after %s ms\n",
           label, 100 * d / hz / s, s, hwm / 1024, rss / 1024, (shown == "" ? "(never)" : shown)
  }'
}

run "hidden in the notification area" yes
run "window on the screen (no notification area)" no
