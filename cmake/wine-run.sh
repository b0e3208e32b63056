#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine; the cross-compiling
# emulator of cmake/mingw-w64-x86_64.cmake.
#   wine-run.sh PREFIX PROGRAM.exe ARGUMENTS...
# PREFIX is the Wine prefix, made on first use. Its server and Wine's own
# service processes are started here with their streams on /dev/null: started
# by the first test instead, they would keep that test's pipes open long
# after it ended. Those Wine starts on demand later (the console host of a
# program started without a window, the desktop's explorer) inherit the
# streams of whichever program needs them first, and live on after it: the
# program's streams therefore pass through relays here that end shortly after
# the program does, so that the caller waits for the program and no longer.
# Wine run by root ignores read-only files; with EMAILCLIENT_WINE_USER set,
# root runs Wine as that user instead, as a PC runs the program.
# EMAILCLIENT_WINE_DLL_DIRS: Linux folders (colon-separated) where the program
# finds its DLLs. EMAILCLIENT_WINE_DISPLAY: the X display of programs with
# windows; without it they get none.
set -eu
prefix=$1
shift
wine=${EMAILCLIENT_WINE:-/usr/lib/wine/wine64}
export WINEPREFIX="$prefix" WINEDEBUG="${WINEDEBUG:--all}" WINEARCH=win64
# No Mono or Gecko installers; no window of Wine's own.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY
if [ -n "${EMAILCLIENT_WINE_DISPLAY:-}" ]; then
  export DISPLAY="$EMAILCLIENT_WINE_DISPLAY"
fi
if [ -n "${EMAILCLIENT_WINE_DLL_DIRS:-}" ]; then
  WINEPATH=Z:$(printf '%s' "$EMAILCLIENT_WINE_DLL_DIRS" | sed 's|:|;Z:|g')
  export WINEPATH
fi
# A Windows PC trusts its own certificate store, never a Linux bundle.
unset SSL_CERT_FILE SSL_CERT_DIR

as=""
if [ "$(id -u)" = 0 ] && [ -n "${EMAILCLIENT_WINE_USER:-}" ]; then
  as="setpriv --reuid=$EMAILCLIENT_WINE_USER --regid=$(id -g "$EMAILCLIENT_WINE_USER") --init-groups --"
  export HOME="$prefix"
fi

if [ ! -f "$prefix/.emailclient-ready" ]; then
  mkdir -p "$prefix"
  [ -z "$as" ] || chown "$EMAILCLIENT_WINE_USER" "$prefix"
fi
# The server and the service processes must not inherit the lock (9>&-):
# they outlive this script and would hold it.
(
  flock 9
  if [ ! -f "$prefix/.emailclient-ready" ]; then
    $as wineserver -p </dev/null >/dev/null 2>&1 9>&-
    $as "$wine" wineboot -i </dev/null >/dev/null 2>&1 9>&-
    touch "$prefix/.emailclient-ready"
  elif $as wineserver -p </dev/null >/dev/null 2>&1 9>&-; then
    # The server had ended (wineserver -k, a timeout) and starts again (it
    # answers 2 while one runs): Wine's service processes start again too,
    # here, and not in the pipes of the test that happens to come first.
    $as "$wine" wineboot </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$prefix.lock"

relay=$(mktemp -d "${TMPDIR:-/tmp}/wine-run.XXXXXX")
mkfifo "$relay/out" "$relay/err"
cat "$relay/out" &
out_relay=$!
cat "$relay/err" >&2 &
err_relay=$!
exec 5<&0
$as "$wine" "$@" <&5 >"$relay/out" 2>"$relay/err" 5<&- 9>&- &
program=$!
exec 5<&-
# An end request for this script is one for the program.
trap 'kill -TERM "$program" 2>/dev/null' TERM INT HUP
status=0
wait "$program" || status=$?
while kill -0 "$program" 2>/dev/null; do
  status=0
  wait "$program" || status=$?
done
# What the program wrote last reaches the caller; then the relays end, even
# where one of Wine's own processes still holds the other end.
for _ in $(seq 40); do
  kill -0 "$out_relay" 2>/dev/null || kill -0 "$err_relay" 2>/dev/null || break
  sleep 0.05
done
kill "$out_relay" "$err_relay" 2>/dev/null || true
rm -rf "$relay"
exit "$status"
