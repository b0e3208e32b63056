#!/usr/bin/env bash
# Tries the Windows installer under Wine inside Xvfb, as a service technician
# would use it:
#   1. installs silently (/S) for the current user into a fresh Wine prefix;
#   2. starts the program with the command of the per-user Run key;
#   3. finds its icon in Wine's notification area: a right click hides the
#      window (which showed itself: nothing was ever transmitted), a left
#      click shows it again; Force Transmission in the window delivers to a
#      loopback SMTP server, and the window is photographed;
#   4. a forced transmission from the command line of the installed program
#      (--data-dir ... --transmit-now) delivers too;
#   5. removes it silently: the running copy ends by itself, the settings stay;
#      installs and removes it again with /REMOVESETTINGS: nothing stays;
#   6. installs and removes it for all users (/ALLUSERS).
# Every step must succeed; a missing tool is a failure, not a skip.
#
#   scripts/windows-smoke.sh SETUP.exe [SCREENSHOT.png]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
setup=$(realpath "${1:?usage: windows-smoke.sh SETUP.exe [SCREENSHOT.png]}")
screenshot=${2:-}
title="Veltrix Log Info Email Client"
wine=${EMAILCLIENT_WINE:-/usr/lib/wine/wine64}

step() { echo "windows-smoke: $*" >&2; }
fail() {
  echo "windows-smoke: FAILED: $*" >&2
  [ -z "${work:-}" ] || echo "windows-smoke: the files of this run are in $work" >&2
  keep=1
  exit 1
}
for tool in Xvfb xdotool xwininfo "$wine" wineserver python3 makensis; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh)"
done
/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null || fail "python3-aiosmtpd is missing"

work=$(mktemp -d /tmp/emailclient-smoke.XXXXXX)
chmod 755 "$work"
keep=0
as=()
user=$(id -un)
if [ "$(id -u)" = 0 ]; then
  # As on a PC, the program runs as a plain user (Wine run by root also
  # ignores read-only files).
  user=${EMAILCLIENT_WINE_USER:-nobody}
  as=(setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups --)
  chown "$user" "$work"
fi
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
export HOME=$work
unset SSL_CERT_FILE SSL_CERT_DIR WAYLAND_DISPLAY
xvfb_pid="" smtp_pid="" tray_pid=""

cleanup() {
  set +e
  "${as[@]}" wineserver -k >/dev/null 2>&1
  [ -z "$tray_pid" ] || kill "$tray_pid" 2>/dev/null
  [ -z "$smtp_pid" ] || { exec 7>&-; wait "$smtp_pid" 2>/dev/null; }
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null
  if [ "$keep" = 0 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT

w() { "${as[@]}" "$wine" "$@"; }
# Polls: wait_for SECONDS DESCRIPTION COMMAND...
wait_for() {
  local seconds=$1 what=$2
  shift 2
  for ((i = 0; i < seconds * 5; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  fail "$what (waited $seconds s)"
}

step "starting Xvfb and a fresh Wine prefix"
mkdir -p "$work/fb"
Xvfb -displayfd 3 -screen 0 1280x800x24 -fbdir "$work/fb" -nolisten tcp \
  3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_for 20 "Xvfb did not start" test -s "$work/display"
export DISPLAY=:$(cat "$work/display")
"${as[@]}" wineserver -p </dev/null >/dev/null 2>&1 || true # already running: fine
w wineboot -i </dev/null >/dev/null 2>&1 || fail "wineboot"

cp "$setup" "$work/setup.exe"
chmod 644 "$work/setup.exe"
run_key() { # ROOT: the command of emailClient's Run entry, or nothing
  w reg query "$1\\Software\\Microsoft\\Windows\\CurrentVersion\\Run" /v emailClient 2>/dev/null |
    tr -d '\r' | sed -n 's/^ *emailClient *REG_SZ *//p'
}
unix_path() { w winepath -u "$1" 2>/dev/null | tr -d '\r'; }
windows_path() { w winepath -w "$1" 2>/dev/null | tr -d '\r'; }

step "installing silently for the current user"
w "$work/setup.exe" /S </dev/null >"$work/setup.log" 2>&1 || fail "setup.exe /S exited with $?"
command=$(run_key HKCU)
[ -n "$command" ] || fail "no emailClient entry in the user's Run key"
program=$(unix_path "$(echo "$command" | sed 's/^"\([^"]*\)".*/\1/')")
folder=$(dirname "$program")
step "Run key: $command"
case "$folder" in
  */AppData/Local/Programs/emailClient) ;;
  *) fail "installed into $folder, not the user's program folder" ;;
esac
for f in emailClient.exe blat.exe uninstall.exe Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll \
  platforms/qwindows.dll; do
  [ -f "$folder/$f" ] || fail "$f was not installed"
done
menu="$work/prefix/drive_c/users/$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"
[ -f "$menu/emailClient.lnk" ] || fail "no Start menu entry"

step "starting a loopback SMTP server"
mkdir -p "$work/mail"
mkfifo "$work/smtp.in"
/usr/bin/python3 "$repo/tests/support/smtp_server.py" --out "$work/mail" \
  <"$work/smtp.in" >"$work/smtp.port" 2>"$work/smtp.err" &
smtp_pid=$!
exec 7>"$work/smtp.in"
wait_for 20 "the SMTP server did not start" test -s "$work/smtp.port"
port=$(head -n1 "$work/smtp.port")
mails() { find "$work/mail" -maxdepth 1 -name 'message-*.eml' | wc -l; }

# A machine with one log file; its mail goes to one recipient and the status
# server through the machine account, unencrypted to the loopback server.
mkdir -p "$work/machine"
printf 'exposure\r\n' >"$work/machine/run.log"
chmod -R a+rX "$work/machine" "$work/mail"
chmod a+w "$work/mail"
settings() { # FOLDER: never transmitted, so the window shows itself
  printf '[GENERAL]\r\nCustomer Name=Smoke\r\nSending Method=0\r\nClient Type=0\r\n[RECIPIENTS]\r\nAddress00 Active=1\r\nAddress00 Email=technician@example.com\r\n[SINGLE MACHINE]\r\nName=Press 1\r\nFolder_00=%s\r\n[MACHINE ACCOUNT]\r\nHost=127.0.0.1\r\nPort=%s\r\nTLS=off\r\n' \
    "$(windows_path "$work/machine")" "$port" >"$1/emailClient.ini"
  [ -z "${as[*]}" ] || chown "$user" "$1/emailClient.ini"
}
settings "$folder"

step "starting the tray client with the Run key's command"
(cd "$work" && exec "${as[@]}" "$wine" "$program" </dev/null >"$work/tray.log" 2>&1) &
tray_pid=$!
window_shown() { xdotool search --onlyvisible --name "^$title" | grep -q .; }
tray_viewable() { xwininfo -name "Wine System Tray" 2>/dev/null | grep -q 'Map State: IsViewable'; }
wait_for 90 "the icon did not appear in Wine's notification area" tray_viewable
wait_for 60 "the window did not show itself (never transmitted)" window_shown
read -r tx ty < <(xwininfo -name "Wine System Tray" |
  awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 } END { print x, y }')
step "icon in the notification area at $tx,$ty; right click hides, left click shows"
xdotool mousemove $((tx + 10)) $((ty + 10)) click 3
wait_for 20 "a right click on the icon did not hide the window" sh -c "! xdotool search --onlyvisible --name '^$title' | grep -q ."
xdotool mousemove $((tx + 10)) $((ty + 10)) click 1
wait_for 20 "a left click on the icon did not show the window" window_shown

wid=$(xdotool search --onlyvisible --name "^$title" | head -n1)
eval "$(xdotool getwindowgeometry --shell "$wid")"
step "window at ${X},${Y}, ${WIDTH}x${HEIGHT}; Force Transmission"
# The buttons split the log view's width in thirds over it, 50 pixels in.
xdotool mousemove $((X + 50 + (WIDTH - 100) / 6)) $((Y + 10)) click 1
wait_for 120 "Force Transmission in the window delivered nothing" sh -c "[ \$(find '$work/mail' -maxdepth 1 -name 'message-*.eml' | wc -l) -ge 2 ]"
sleep 3 # the last status lines reach the view
if [ -n "$screenshot" ]; then
  python3 "$repo/scripts/xwd-crop-png.py" "$work/fb/Xvfb_screen0" "$screenshot" \
    "$X" "$Y" "$WIDTH" "$HEIGHT" || fail "no screenshot"
  step "screenshot: $screenshot"
fi
[ -f "$folder/emailClient.eIni" ] || fail "the tray client did not store its settings beside the program"
[ -f "$folder/emailClient.log" ] || fail "no log file beside the program"

step "forced transmission from the command line"
mkdir -p "$work/data"
[ -z "${as[*]}" ] || chown "$user" "$work/data"
settings "$work/data"
before=$(mails)
w "$program" --data-dir "$(windows_path "$work/data")" --transmit-now </dev/null \
  >"$work/transmit.log" 2>&1 || { cat "$work/transmit.log" >&2; fail "--transmit-now exited with $?"; }
after=$(mails)
((after >= before + 2)) || fail "--transmit-now delivered $((after - before)) mails, not 2"
grep -qs "Press 1" "$work/mail/message-$after.txt" || fail "the last mail is not the line's"

uninstall() { # ROOT FOLDER ARGUMENTS...: runs the uninstaller, waits until it is done
  local root=$1 dir=$2
  shift 2
  w "$dir/uninstall.exe" "$@" </dev/null >>"$work/uninstall.log" 2>&1 ||
    fail "uninstall.exe $* exited with $?"
  # It runs on from a copy of itself in the temporary folder.
  wait_for 60 "the uninstaller did not remove the program" sh -c "[ ! -e '$dir/emailClient.exe' ] && [ ! -e '$dir/uninstall.exe' ]"
  [ -z "$(run_key "$root")" ] || fail "the Run entry stayed"
}

step "removing it silently while it runs: it ends by itself, the settings stay"
uninstall HKCU "$folder" /S
wait_for 30 "the running tray client did not end" sh -c "! kill -0 $tray_pid 2>/dev/null"
tray_pid=""
[ ! -e "$menu/emailClient.lnk" ] || fail "the Start menu entry stayed"
for f in Qt6Core.dll platforms/qwindows.dll blat.exe; do
  [ ! -e "$folder/$f" ] || fail "$f stayed"
done
[ -f "$folder/emailClient.eIni" ] || fail "the settings were removed"
[ -f "$folder/emailClient.log" ] || fail "the log file was removed"

step "installing again and removing it with /REMOVESETTINGS"
w "$work/setup.exe" /S </dev/null >>"$work/setup.log" 2>&1 || fail "setup.exe /S (again) exited with $?"
[ -f "$folder/emailClient.exe" ] || fail "the second installation did not install"
[ -f "$folder/emailClient.eIni" ] || fail "installing again lost the settings"
uninstall HKCU "$folder" /S /REMOVESETTINGS
[ ! -e "$folder" ] || fail "$folder stayed after /REMOVESETTINGS: $(ls -A "$folder" | tr '\n' ' ')"

step "installing and removing it for all users (/ALLUSERS)"
w "$work/setup.exe" /S /ALLUSERS </dev/null >>"$work/setup.log" 2>&1 || fail "setup.exe /S /ALLUSERS exited with $?"
command=$(run_key HKLM)
[ -n "$command" ] || fail "no emailClient entry in the machine's Run key"
machine_program=$(unix_path "$(echo "$command" | sed 's/^"\([^"]*\)".*/\1/')")
machine_folder=$(dirname "$machine_program")
case "$machine_folder" in
  */Program\ Files/emailClient) ;;
  *) fail "installed for all users into $machine_folder, not Program Files" ;;
esac
[ -f "$machine_program" ] || fail "nothing installed for all users"
[ -z "$(run_key HKCU)" ] || fail "an installation for all users wrote the user's Run key"
uninstall HKLM "$machine_folder" /S
[ ! -e "$machine_folder" ] || fail "$machine_folder stayed"

step "passed"
