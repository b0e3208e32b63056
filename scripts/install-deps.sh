#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Run as root; safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  zlib1g-dev libdeflate-dev
  libpoco-dev libssl-dev ca-certificates openssl
  qt6-base-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-aiosmtpd msmtp
  zip unzip
  locales
  xvfb xauth x11-utils wmsystemtray
  hyperfine time 7zip
  icewm desktop-file-utils lintian
  # The Windows stage: mingw-w64 with posix threads, static zlib, Wine, and
  # dpkg-dev to unpack Debian's sources of the other libraries.
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
  wine wine64 dpkg-dev
  # The Windows installers and their try-out under Wine (scripts/package-windows.sh):
  # NSIS for the per-user installer, wixl (with msitools) for the MSI, osslsigncode
  # to sign programs and installers.
  nsis xdotool msitools wixl osslsigncode
  # statusReceiver: Poco::Data's SQLite and PostgreSQL connectors (in
  # libpoco-dev) need libpq's headers; the index registers SQL functions
  # with SQLite itself; its tests run a private PostgreSQL and the sqlite3
  # shell.
  libpq-dev libsqlite3-dev postgresql-15 sqlite3
  # statusReceiver's IMAP source, and the private Dovecot of its tests.
  libcurl4-openssl-dev dovecot-imapd
  # statusReceiver's page: its browser tests (headless Chromium through
  # Selenium) and its load test.
  chromium chromium-driver python3-selenium apache2-utils wrk curl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The tests read regional formats from two real locales besides C, and
# tr_TR.UTF-8, where the C library's case mapping of "I" is not ASCII's.
need_gen=0
for l in de_DE.UTF-8 en_US.UTF-8 tr_TR.UTF-8; do
  if ! locale -a 2>/dev/null | grep -qi "^${l%%.*}\.utf-\?8$"; then
    sed -i "s/^# *\(${l} UTF-8\)/\1/" /etc/locale.gen
    grep -q "^${l} UTF-8" /etc/locale.gen || echo "${l} UTF-8" >> /etc/locale.gen
    need_gen=1
  fi
done
if ((need_gen)); then
  locale-gen >/dev/null
fi
