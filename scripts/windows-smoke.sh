#!/usr/bin/env bash
# Tries the Windows installers under Wine inside Xvfb, as a service technician
# and a company's software deployment would use them:
#   1. the NSIS installer installs silently (/S) for the current user into a
#      fresh Wine prefix; emailClient.exe is a Windows-subsystem program and
#      emailClient.com a console one (their PE headers);
#   2. the Run key's command, started as the log-on starts it, runs the tray
#      client without a console window (the console program started the same
#      way gets one: the check can see one);
#   3. its icon is in Wine's notification area: a right click hides the
#      window (which showed itself: nothing was ever transmitted), a left
#      click shows it again; Force Transmission in the window delivers to a
#      loopback SMTP server, and the window is photographed;
#   4. in cmd, "emailClient --version" and "emailClient ... --transmit-now"
#      run the console program: output and exit codes as on a console, and
#      the forced transmission delivers;
#   5. the NSIS installer of the later version installs over the running
#      one: the running copy ends as at log-off, the files are replaced, the
#      settings, the log and the attachments stay, and the new version runs;
#   6. removes it silently while it runs: it ends by itself, the settings
#      stay; installs and removes it again with /REMOVESETTINGS: nothing
#      stays; installs and removes it for all users (/ALLUSERS);
#   7. the MSI: msiexec /i /qn installs for the machine; the program started
#      from the machine's Run key delivers a forced transmission; the later
#      MSI upgrades it in place while it runs (one installation, the settings,
#      the log and the attachments kept), the earlier one is then refused,
#      the next log-on starts the new version; msiexec /x /qn removes the
#      program and leaves the user's data.
# Every step must succeed; a missing tool is a failure, not a skip.
#
#   scripts/windows-smoke.sh SETUP.exe SETUP.msi NEXT-SETUP.exe NEXT.msi [SCREENSHOT.png]
# NEXT-* are the same sources built with a later version.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: windows-smoke.sh SETUP.exe SETUP.msi NEXT-SETUP.exe NEXT.msi [SCREENSHOT.png]"
setup=$(realpath "${1:?$usage}")
msi=$(realpath "${2:?$usage}")
next_setup=$(realpath "${3:?$usage}")
next_msi=$(realpath "${4:?$usage}")
screenshot=${5:-}
title="Veltrix Log Info Email Client"
wine=${EMAILCLIENT_WINE:-/usr/lib/wine/wine64}
started=$(date +%s)

step() { echo "windows-smoke: $(($(date +%s) - started)) s: $*" >&2; }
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
xvfb_pid="" smtp_pid=""

cleanup() {
  set +e
  "${as[@]}" wineserver -k >/dev/null 2>&1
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

for f in setup next_setup msi next_msi; do
  ext=${!f##*.}
  cp "${!f}" "$work/$f.$ext"
  chmod 644 "$work/$f.$ext"
done
run_key() { # ROOT: the command of emailClient's Run entry, or nothing
  w reg query "$1\\Software\\Microsoft\\Windows\\CurrentVersion\\Run" /v emailClient 2>/dev/null |
    tr -d '\r' | sed -n 's/^ *emailClient *REG_SZ *//p'
}
unix_path() { w winepath -u "$1" 2>/dev/null | tr -d '\r'; }
windows_path() { w winepath -w "$1" 2>/dev/null | tr -d '\r'; }
command_program() { echo "$1" | sed 's/^"\([^"]*\)".*/\1/'; } # the Run command's program

# The processes of this prefix running a program of that name (Wine names a
# process by its Windows command line).
alive() { # PID: a process that has not ended (a zombie has)
  local state
  state=$(sed -n 's/^[0-9]* (.*) \(.\) .*/\1/p' "/proc/$1/stat" 2>/dev/null)
  [ -n "$state" ] && [ "$state" != Z ]
}
copies() { # NAME
  local pid
  for pid in $(pgrep -u "$user" -f "$1" 2>/dev/null); do
    alive "$pid" || continue
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "$pid"
  done
  return 0
}
ended() { # PIDS...
  local pid
  for pid in "$@"; do ! alive "$pid" || return 1; done
}
running() { [ -n "$(copies 'emailClient\.exe')" ]; }
not_running() { ! running; }
# The window list: a console window is one of Wine's conhost.exe.
console_windows() { xwininfo -root -tree | grep -c '("conhost.exe"' || true; }
# Starts a command as the log-on does: the session's shell starts it without a
# console of its own, so that a console program gets a new console window.
start_as_log_on() { # COMMAND (the Run key's value)
  (cd "$work" && exec "${as[@]}" "$wine" start "$(command_program "$1")" </dev/null \
    >>"$work/start.log" 2>&1)
}

# PE subsystem of a file: 2 a Windows program, 3 a console program.
subsystem() {
  python3 - "$1" <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read(4096)
pe = struct.unpack_from("<I", data, 0x3C)[0]
assert data[pe:pe + 4] == b"PE\0\0", "no PE header"
print(struct.unpack_from("<H", data, pe + 24 + 68)[0])  # optional header's Subsystem
EOF
}

step "installing silently for the current user"
w "$work/setup.exe" /S </dev/null >"$work/setup.log" 2>&1 || fail "setup.exe /S exited with $?"
command=$(run_key HKCU)
[ -n "$command" ] || fail "no emailClient entry in the user's Run key"
program=$(unix_path "$(command_program "$command")")
folder=$(dirname "$program")
step "Run key: $command"
case "$folder" in
  */AppData/Local/Programs/emailClient) ;;
  *) fail "installed into $folder, not the user's program folder" ;;
esac
[ "$(basename "$program")" = emailClient.exe ] || fail "the Run key starts $(basename "$program"), not emailClient.exe"
for f in emailClient.exe emailClient.com blat.exe uninstall.exe Qt6Core.dll Qt6Gui.dll \
  Qt6Widgets.dll platforms/qwindows.dll; do
  [ -f "$folder/$f" ] || fail "$f was not installed"
done
[ "$(subsystem "$folder/emailClient.exe")" = 2 ] || fail "emailClient.exe is not a Windows-subsystem program"
[ "$(subsystem "$folder/emailClient.com")" = 3 ] || fail "emailClient.com is not a console program"
step "PE subsystems: emailClient.exe 2 (Windows), emailClient.com 3 (console)"
menu="$work/prefix/drive_c/users/$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"
[ -f "$menu/emailClient.lnk" ] || fail "no Start menu entry"
grep -qa 'emailClient\.exe' "$menu/emailClient.lnk" || fail "the Start menu entry does not start emailClient.exe"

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

step "the console program started as the log-on starts a program gets a console window"
[ "$(console_windows)" = 0 ] || fail "a console window before anything was started"
mkdir -p "$work/console-check"
[ -z "${as[*]}" ] || chown "$user" "$work/console-check"
(cd "$work" && exec "${as[@]}" "$wine" start "$(windows_path "$folder/emailClient.com")" \
  --data-dir "$(windows_path "$work/console-check")" --set-password recipient-unlock \
  </dev/null >>"$work/start.log" 2>&1)
wait_for 30 "no console window for the console program: the check would see none" \
  sh -c "xwininfo -root -tree | grep -q '(\"conhost.exe\"'"
# It waits for the password in its console: it is ended (by its process id)
# and its console window goes with it.
wait_for 20 "the console program is not running" sh -c "[ -n \"\$(pgrep -u '$user' -f 'emailClient\\.com')\" ]"
for pid in $(copies 'emailClient\.com'); do kill "$pid" 2>/dev/null || true; done
wait_for 30 "the console window stayed after its program ended" sh -c "! xwininfo -root -tree | grep -q '(\"conhost.exe\"'"

step "starting the tray client with the Run key's command, as the log-on does"
start_as_log_on "$command"
window_shown() { xdotool search --onlyvisible --name "^$title" | grep -q .; }
window_hidden() { ! window_shown; }
tray_viewable() { xwininfo -name "Wine System Tray" 2>/dev/null | grep -q 'Map State: IsViewable'; }
wait_for 90 "the icon did not appear in Wine's notification area" tray_viewable
wait_for 60 "the window did not show itself (never transmitted)" window_shown
running || fail "no emailClient.exe process"
[ "$(console_windows)" = 0 ] || fail "a console window appeared with the tray client"
step "no console window: $(xwininfo -root -tree | grep -ci '("emailClient.exe"') windows of emailClient.exe, none of conhost.exe"

# Clicks Force Transmission in the window and waits for its two mails.
force_transmission() {
  local wid before
  before=$(mails)
  wid=$(xdotool search --onlyvisible --name "^$title" | head -n1)
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  step "window at ${X},${Y}, ${WIDTH}x${HEIGHT}; Force Transmission"
  # The buttons split the log view's width in thirds over it, 50 pixels in.
  xdotool mousemove $((X + 50 + (WIDTH - 100) / 6)) $((Y + 10)) click 1
  wait_for 120 "Force Transmission in the window delivered nothing" \
    sh -c "[ \$(find '$work/mail' -maxdepth 1 -name 'message-*.eml' | wc -l) -ge $((before + 2)) ]"
}

read -r tx ty < <(xwininfo -name "Wine System Tray" |
  awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 } END { print x, y }')
step "icon in the notification area at $tx,$ty; right click hides, left click shows"
xdotool mousemove $((tx + 10)) $((ty + 10)) click 3
wait_for 20 "a right click on the icon did not hide the window" window_hidden
xdotool mousemove $((tx + 10)) $((ty + 10)) click 1
wait_for 20 "a left click on the icon did not show the window" window_shown
force_transmission
sleep 3 # the last status lines reach the view
if [ -n "$screenshot" ]; then
  python3 "$repo/scripts/xwd-crop-png.py" "$work/fb/Xvfb_screen0" "$screenshot" \
    "$X" "$Y" "$WIDTH" "$HEIGHT" || fail "no screenshot"
  step "screenshot: $screenshot"
fi
[ -f "$folder/emailClient.eIni" ] || fail "the tray client did not store its settings beside the program"
[ -f "$folder/emailClient.log" ] || fail "no log file beside the program"

step "the console program in cmd: --version, a wrong option, --transmit-now"
# cmd looks for a name without extension as .COM before .EXE.
pathext=$(w cmd /c 'echo %PATHEXT%' </dev/null 2>/dev/null | tr -d '\r')
case "$pathext" in
  .COM\;*.EXE*|.com\;*.exe*) ;;
  *) fail "PATHEXT is $pathext: emailClient would not find emailClient.com first" ;;
esac
in_cmd() { # ARGUMENTS...: "cd /d FOLDER && emailClient ARGUMENTS" in cmd; its exit code
  # Wine quotes an argument with spaces in a way cmd does not read: the
  # folders here have none, and each word goes on its own.
  w cmd /c cd /d "$(windows_path "$folder")" "&&" emailClient "$@" </dev/null \
    >"$work/cmd.out" 2>"$work/cmd.err"
}
version=$(sed -n 's/.*-\([0-9.]*\)-setup\.exe$/\1/p' <<<"$setup")
in_cmd --version || fail "emailClient --version in cmd exited with $?: $(cat "$work/cmd.err")"
grep -q "^emailClient $version" "$work/cmd.out" || fail "emailClient --version in cmd printed: $(cat "$work/cmd.out")"
set +e
in_cmd --no-such-option
code=$?
set -e
[ "$code" = 2 ] || fail "a wrong option in cmd exited with $code, not 2"
grep -q "unknown option '--no-such-option'" "$work/cmd.err" || fail "a wrong option printed: $(cat "$work/cmd.err")"
mkdir -p "$work/data"
[ -z "${as[*]}" ] || chown "$user" "$work/data"
settings "$work/data"
before=$(mails)
in_cmd --data-dir "$(windows_path "$work/data")" --transmit-now ||
  { cat "$work/cmd.out" "$work/cmd.err" >&2; fail "emailClient --transmit-now in cmd exited with $?"; }
after=$(mails)
((after >= before + 2)) || fail "--transmit-now delivered $((after - before)) mails, not 2"
grep -qs "Press 1" "$work/mail/message-$after.txt" || fail "the last mail is not the line's"
grep -q . "$work/cmd.out" "$work/cmd.err" || fail "--transmit-now in cmd printed nothing"

# What a user keeps over an upgrade: the settings (with the time of the last
# transmission), the log and the attachments.
data_snapshot() { # FOLDER: the log's first line and the attachments' names
  head -n1 "$1/emailClient.log" | tr -d '\r'
  (cd "$1" && ls -1 -- *.zip *.ezip 2>/dev/null || true)
}
# The settings are kept when a copy of them says that nothing is due because
# the last transmission is less than a day ago (lost or reset settings know of
# no transmission and say so).
settings_kept() { # FOLDER WHAT
  local scratch=$work/kept-$RANDOM before code
  mkdir -p "$scratch"
  cp "$1/emailClient.eIni" "$scratch/" || fail "$2: no settings file in $1"
  [ -z "${as[*]}" ] || chown -R "$user" "$scratch"
  before=$(mails)
  set +e
  w "$console" --data-dir "$(windows_path "$scratch")" --transmit-due </dev/null \
    >"$scratch/out" 2>&1
  code=$?
  set -e
  [ "$code" = 0 ] || { cat "$scratch/out" >&2; fail "$2: --transmit-due on the kept settings exited with $code"; }
  [ "$(mails)" = "$before" ] || fail "$2: the kept settings had forgotten the last transmission"
  # Settings that were lost or reset know of no transmission and say so.
  ! grep -q "never data transmitted" "$scratch/out" ||
    fail "$2: the kept settings know of no transmission: $(cat "$scratch/out")"
  grep -q "Nothing was due" "$scratch/out" || fail "$2: --transmit-due said: $(cat "$scratch/out")"
}
# A copy ended as at log-off saves its settings on its way out: the file is
# written again (a copy that was killed would leave it as it was).
saved_at() { python3 -c 'import os, sys; print(os.stat(sys.argv[1]).st_mtime_ns)' "$1/emailClient.eIni"; }
version_of() { w "$1" --version </dev/null 2>/dev/null | tr -d '\r' | sed -n 's/^emailClient //p'; }

step "installing the later version over the running one (NSIS, /S)"
next_version=$(sed -n 's/.*-\([0-9.]*\)-setup\.exe$/\1/p' <<<"$next_setup")
[ -n "$next_version" ] && [ "$next_version" != "$version" ] || fail "no later version to upgrade to ($next_version)"
old_copy=$(copies 'emailClient\.exe')
snapshot=$(data_snapshot "$folder")
saved=$(saved_at "$folder")
w "$work/next_setup.exe" /S </dev/null >>"$work/setup.log" 2>&1 || fail "the later setup.exe /S exited with $?"
# shellcheck disable=SC2086
wait_for 10 "the running copy ($old_copy) did not end" ended $old_copy
[ "$(saved_at "$folder")" != "$saved" ] || fail "the running copy did not save its settings as it ended"
console=$folder/emailClient.com
[ "$(version_of "$console")" = "$next_version" ] || fail "after the upgrade emailClient.com is $(version_of "$console"), not $next_version"
[ "$(data_snapshot "$folder")" = "$snapshot" ] || fail "the log or the attachments changed over the upgrade"
settings_kept "$folder" "the NSIS upgrade"
[ "$(run_key HKCU)" = "$command" ] || fail "the Run key changed over the upgrade: $(run_key HKCU)"
# The installer started the copy it had ended again.
wait_for 60 "the upgrade did not start the new version again" running
wait_for 90 "the new version's icon did not appear" tray_viewable
step "upgraded in place to $next_version; settings, log and attachments kept; running again"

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
wait_for 30 "the running tray client did not end" not_running
[ ! -e "$menu/emailClient.lnk" ] || fail "the Start menu entry stayed"
for f in Qt6Core.dll platforms/qwindows.dll blat.exe emailClient.com; do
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
machine_program=$(unix_path "$(command_program "$command")")
machine_folder=$(dirname "$machine_program")
case "$machine_folder" in
  */Program\ Files/emailClient) ;;
  *) fail "installed for all users into $machine_folder, not Program Files" ;;
esac
[ -f "$machine_program" ] || fail "nothing installed for all users"
[ -z "$(run_key HKCU)" ] || fail "an installation for all users wrote the user's Run key"
uninstall HKLM "$machine_folder" /S
[ ! -e "$machine_folder" ] || fail "$machine_folder stayed"

# ------------------------------------------------------------------- MSI
msi_products() { # the uninstall entries of emailClient: one "version" line each
  w reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
    awk '/^HKEY/ { name = ""; ver = "" } /DisplayName/ { name = $3 } /DisplayVersion/ { ver = $3 }
         name == "emailClient" && ver != "" { print ver; name = "" }'
}
# Users cannot write Program Files (Wine does not keep them out): the folder is
# made read-only for them between the installer's runs, as on Windows.
users_keep_out() { chmod -R a-w "$1"; }
installer_may_write() { chmod -R u+w "$1"; }

step "MSI: msiexec /i /qn installs for the machine"
w msiexec /i "$(windows_path "$work/msi.msi")" /qn </dev/null >"$work/msiexec.log" 2>&1 ||
  fail "msiexec /i /qn exited with $?"
command=$(run_key HKLM)
[ -n "$command" ] || fail "the MSI wrote no emailClient entry in the machine's Run key"
machine_program=$(unix_path "$(command_program "$command")")
machine_folder=$(dirname "$machine_program")
case "$machine_folder" in
  */Program\ Files/emailClient) ;;
  *) fail "the MSI installed into $machine_folder, not Program Files" ;;
esac
[ "$(basename "$machine_program")" = emailClient.exe ] || fail "the machine's Run key starts $(basename "$machine_program")"
for f in emailClient.exe emailClient.com blat.exe Qt6Core.dll platforms/qwindows.dll styles/qwindowsvistastyle.dll; do
  [ -f "$machine_folder/$f" ] || fail "the MSI did not install $f"
done
[ "$(msi_products)" = "$version" ] || fail "uninstall entries after the MSI: $(msi_products | tr '\n' ' ')"
# Wine's msi puts the Start menu entry of a machine installation into the
# user's menu; Windows into the common one.
[ -n "$(find "$work/prefix/drive_c" -path '*Start Menu/Programs/emailClient.lnk' -print -quit)" ] ||
  fail "the MSI made no Start menu entry"
users_keep_out "$machine_folder"
user_data="$work/prefix/drive_c/users/$user/AppData/Local/emailClient"
mkdir -p "$user_data"
[ -z "${as[*]}" ] || chown "$user" "$user_data"
settings "$user_data"

step "MSI: the program started from the machine's Run key delivers a forced transmission"
start_as_log_on "$command"
wait_for 90 "the icon did not appear after the MSI installation" tray_viewable
wait_for 60 "the window did not show itself (never transmitted)" window_shown
[ "$(console_windows)" = 0 ] || fail "a console window appeared with the tray client"
force_transmission
[ -f "$user_data/emailClient.eIni" ] || fail "the settings did not go to the user's data folder"
[ -f "$user_data/emailClient.log" ] || fail "no log file in the user's data folder"
sleep 2

step "MSI: msiexec /i of $next_version upgrades in place while it runs"
old_copy=$(copies 'emailClient\.exe')
[ -n "$old_copy" ] || fail "no running copy before the MSI upgrade"
snapshot=$(data_snapshot "$user_data")
saved=$(saved_at "$user_data")
installer_may_write "$machine_folder"
w msiexec /i "$(windows_path "$work/next_msi.msi")" /qn </dev/null >>"$work/msiexec.log" 2>&1 ||
  fail "msiexec /i of the later MSI exited with $?"
users_keep_out "$machine_folder"
# shellcheck disable=SC2086
wait_for 10 "the running copy ($old_copy) did not end" ended $old_copy
[ "$(saved_at "$user_data")" != "$saved" ] || fail "the running copy did not save its settings as it ended"
console=$machine_folder/emailClient.com
[ "$(version_of "$console")" = "$next_version" ] || fail "after the MSI upgrade emailClient.com is $(version_of "$console")"
[ "$(msi_products)" = "$next_version" ] || fail "uninstall entries after the upgrade: $(msi_products | tr '\n' ' ')"
[ "$(run_key HKLM)" = "$command" ] || fail "the Run key changed over the upgrade: $(run_key HKLM)"
[ "$(data_snapshot "$user_data")" = "$snapshot" ] || fail "the log or the attachments changed over the MSI upgrade"
settings_kept "$user_data" "the MSI upgrade"

step "MSI: the earlier version is refused over the later one"
installer_may_write "$machine_folder"
if w msiexec /i "$(windows_path "$work/msi.msi")" /qn </dev/null >>"$work/msiexec.log" 2>&1; then
  fail "msiexec /i of the earlier MSI over the later one succeeded"
fi
users_keep_out "$machine_folder"
[ "$(version_of "$console")" = "$next_version" ] || fail "the refused downgrade changed the program"

step "MSI: the next log-on starts the new version"
start_as_log_on "$(run_key HKLM)"
wait_for 90 "the new version's icon did not appear at the next log-on" tray_viewable
wait_for 30 "the new version did not start" running
wait_for 60 "the new version did not come up (no start line in its log)" \
  grep -q "CLIENT VERSION $next_version STARTED" "$user_data/emailClient.log"

step "MSI: msiexec /x /qn while it runs removes the program and leaves the user's data"
# This copy came up in the notification area alone, its window never shown:
# the end of its session must reach it all the same.
old_copy=$(copies 'emailClient\.exe')
saved=$(saved_at "$user_data")
installer_may_write "$machine_folder"
w msiexec /x "$(windows_path "$work/next_msi.msi")" /qn </dev/null >>"$work/msiexec.log" 2>&1 ||
  fail "msiexec /x /qn exited with $?"
# shellcheck disable=SC2086
wait_for 10 "the running copy ($old_copy) did not end" ended $old_copy
[ "$(saved_at "$user_data")" != "$saved" ] || fail "the running copy (its window never shown) did not save its settings as it ended"
[ ! -e "$machine_folder/emailClient.exe" ] || fail "emailClient.exe stayed after msiexec /x"
[ ! -e "$machine_folder" ] || fail "$machine_folder stayed: $(ls -A "$machine_folder" | tr '\n' ' ')"
[ -z "$(run_key HKLM)" ] || fail "the machine's Run entry stayed"
[ -z "$(msi_products)" ] || fail "an uninstall entry stayed: $(msi_products)"
[ -f "$user_data/emailClient.eIni" ] || fail "msiexec /x removed the user's settings"
[ -f "$user_data/emailClient.log" ] || fail "msiexec /x removed the user's log"
[ "$(data_snapshot "$user_data")" = "$snapshot" ] || fail "msiexec /x changed the log or the attachments"

step "passed"
