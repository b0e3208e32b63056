#!/usr/bin/env bash
# Installs the package on this machine and checks it as an admin would: the
# installed emailClient --version from PATH, the menu and autostart entries,
# the timer unit, lintian (errors fail the check, other findings are listed),
# and removes the package again; then the same for the statusreceiver package
# when it is given: its service user, program, settings, man page and the
# disabled timer. Run as root.
#   scripts/package-check.sh EMAILCLIENT.deb [STATUSRECEIVER.deb]
set -euo pipefail
deb=$(realpath "$1")
receiver_deb=${2:+$(realpath "$2")}
status=0
fail() { echo "package check: $*" >&2; status=1; }

if dpkg-query -W -f='${Status}' emailclient 2>/dev/null | grep -q 'install ok installed'; then
  echo "package check: emailclient is already installed here; not touching it" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get install -y --no-install-recommends "$deb" >/dev/null
trap 'apt-get purge -y emailclient >/dev/null 2>&1 || true' EXIT

# From PATH, in a clean environment, away from the build tree.
version=$(cd / && env -i PATH=/usr/local/bin:/usr/bin:/bin emailClient --version) || fail "emailClient --version failed"
echo "installed: $(command -v emailClient): $version"
[ -x /usr/lib/emailclient/blat ] || fail "the relay mailer is not in /usr/lib/emailclient"
[ ! -e /usr/bin/blat ] || fail "a blat in /usr/bin would shadow other programs"

desktop-file-validate /usr/share/applications/emailclient.desktop || fail "menu entry"
desktop-file-validate /etc/xdg/autostart/emailclient.desktop || fail "autostart entry"
[ -f /usr/lib/systemd/user/emailclient-transmit.timer ] || fail "timer unit"
grep -q '^ExecStart=/usr/bin/emailClient --transmit-due$' /usr/lib/systemd/user/emailclient-transmit.service \
  || fail "the service does not run the installed program"
[ ! -e /etc/systemd/user/timers.target.wants/emailclient-transmit.timer ] \
  || fail "the timer must be disabled by default"
man -w emailClient >/dev/null 2>&1 || [ -f /usr/share/man/man1/emailClient.1.gz ] || fail "man page"

# The installed program keeps its data in the user's folder.
home=$(mktemp -d)
help=$(cd / && HOME=$home XDG_CONFIG_HOME= emailClient --help)
grep -q "Data folder in use: $home/.config/emailClient/ (the user's data folder" <<<"$help" \
  || fail "the installed program does not name the user's data folder: $(grep 'Data folder in use' <<<"$help")"

# The installed program runs its own relay mailer from the private folder:
# a mail to a closed port fails with the mailer's reason, not as missing.
mkdir -p "$home/data" "$home/machine"
echo log > "$home/machine/run.log"
printf '[GENERAL]\r\nCustomer Name=C\r\nSending Method=2\r\n[SINGLE MACHINE]\r\nName=L\r\nFolder_00=%s\r\n[SMTP RELAY SERVER]\r\nServer Name=127.0.0.1:9\r\nAlias Sender Address=a@example.invalid\r\n' \
  "$home/machine" > "$home/data/emailClient.ini"
relay=$(cd / && emailClient --data-dir "$home/data" --test-email t@example.invalid 2>&1 || true)
if grep -q 'BLAT.EXE not found' <<<"$relay" || ! grep -q 'Email could not be send\|Error' <<<"$relay"; then
  fail "the installed relay mailer was not run: $relay"
fi
rm -rf "$home"

# lintian: errors fail; warnings and the rest are reported.
if command -v lintian >/dev/null; then
  findings=$(lintian --allow-root --tag-display-limit 0 "$deb" 2>&1 || true)
  echo "lintian findings:"
  echo "${findings:-  none}" | sed 's/^/  /'
  if grep -q '^E: ' <<<"$findings"; then
    fail "lintian reports errors"
  fi
else
  fail "lintian is missing"
fi

apt-get purge -y emailclient >/dev/null
trap - EXIT
! dpkg-query -W -f='${Status}' emailclient 2>/dev/null | grep -q 'install ok installed' || fail "not removed"
[ ! -e /usr/bin/emailClient ] || fail "/usr/bin/emailClient left after removal"
[ -n "$receiver_deb" ] || exit $status

# statusreceiver: a service with its own user, installed but not enabled.
if dpkg-query -W -f='${Status}' statusreceiver 2>/dev/null | grep -q 'install ok installed'; then
  echo "package check: statusreceiver is already installed here; not touching it" >&2
  exit 1
fi
# A store left here by a run outside the package is put aside for the time of
# the check and brought back after it; what the check itself stores goes.
aside=
if [ -e /var/lib/statusReceiver ]; then
  aside=$(mktemp -d /var/lib/statusReceiver.aside.XXXXXX)
  mv /var/lib/statusReceiver "$aside/"
fi
receiver_cleanup() {
  apt-get purge -y statusreceiver >/dev/null 2>&1 || true
  rm -rf /var/lib/statusReceiver
  if [ -n "$aside" ]; then
    mv "$aside/statusReceiver" /var/lib/statusReceiver && rmdir "$aside"
  fi
}
trap receiver_cleanup EXIT
apt-get install -y --no-install-recommends "$receiver_deb" >/dev/null

getent passwd statusreceiver >/dev/null || fail "the service user statusreceiver is missing"
[ "$(stat -c %U /var/lib/statusReceiver 2>/dev/null)" = statusreceiver ] \
  || fail "/var/lib/statusReceiver is not the service user's"
grep -qx /etc/statusReceiver/statusReceiver.conf /var/lib/dpkg/info/statusreceiver.conffiles \
  || fail "the settings file is not a conffile"
(cd / && env -i PATH=/usr/local/bin:/usr/bin:/bin statusReceiver --help) | grep -q '^Usage: statusReceiver' \
  || fail "statusReceiver --help failed"
man -w statusReceiver >/dev/null 2>&1 || [ -f /usr/share/man/man1/statusReceiver.1.gz ] || fail "man page"
unit=/usr/lib/systemd/system/statusreceiver-ingest
[ -f $unit.timer ] && [ -f $unit.service ] || fail "timer or service unit missing"
grep -q '^ExecStart=/usr/bin/statusReceiver ingest ' $unit.service || fail "the service does not run the installed program"
grep -q '^User=statusreceiver$' $unit.service || fail "the service does not run as the service user"
[ ! -e /etc/systemd/system/timers.target.wants/statusreceiver-ingest.timer ] \
  || fail "the timer must be disabled until configured"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify $unit.timer $unit.service || fail "systemd-analyze verify finds fault with the units"
else
  echo "package check: systemd-analyze is not here; the units were not verified"
fi

# As the service would run it, with the installed settings: a store of its own
# in the service's folder, and the missing mailbox named.
if run=$(cd / && runuser -u statusreceiver -- statusReceiver ingest 2>&1); then
  fail "ingest without a mailbox succeeded: $run"
fi
grep -q 'ingest needs exactly one of' <<<"$run" || fail "ingest without a mailbox: $run"
# Before the first ingest there is no index to read: a named failure, not an
# empty list.
if run=$(cd / && runuser -u statusreceiver -- statusReceiver machines --json 2>&1); then
  fail "machines without an index succeeded: $run"
fi
grep -q 'there is no index at /var/lib/statusReceiver/index.sqlite' <<<"$run" \
  || fail "machines without an index: $run"
# An ingest of an empty mailbox makes the index in the service's folder; then
# every reading command works there.
mailbox=$(mktemp -d)
mkdir "$mailbox/new" "$mailbox/cur" "$mailbox/tmp"
chown -R statusreceiver: "$mailbox"
(cd / && runuser -u statusreceiver -- statusReceiver ingest --maildir "$mailbox" >/dev/null) \
  || fail "the service user cannot ingest into the store in /var/lib/statusReceiver"
rm -rf "$mailbox"
[ -f /var/lib/statusReceiver/index.sqlite ] || fail "no index made in /var/lib/statusReceiver"
machines=$(cd / && runuser -u statusreceiver -- statusReceiver machines --json) \
  || fail "the service user cannot read the index in /var/lib/statusReceiver"
[ "$(tr -d ' \n' <<<"$machines")" = "[]" ] || fail "machines of an empty index: $machines"

findings=$(lintian --allow-root --tag-display-limit 0 "$receiver_deb" 2>&1 || true)
echo "lintian findings (statusreceiver):"
echo "${findings:-  none}" | sed 's/^/  /'
if grep -q '^E: ' <<<"$findings"; then
  fail "lintian reports errors in statusreceiver"
fi

apt-get purge -y statusreceiver >/dev/null
[ ! -e /usr/bin/statusReceiver ] || fail "/usr/bin/statusReceiver left after removal"
[ ! -e /etc/statusReceiver/statusReceiver.conf ] || fail "the settings file is left after purge"
receiver_cleanup
trap - EXIT
exit $status
