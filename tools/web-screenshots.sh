#!/usr/bin/env bash
# Takes the README's pictures of statusReceiver's page: the browser test's
# seeded overview and machine page, from headless Chromium, into docs/.
# Needs the release build of receiver_web_tests.
set -euo pipefail
cd "$(dirname "$0")/.."
EMAILCLIENT_WEB_SCREENSHOTS=$PWD/docs \
  build/release/tests/receiver/receiver_web_tests \
  --gtest_filter='Databases/WebTest.ABrowserLogsInFiltersSortsAndReadsAMachine/sqlite'
ls -l docs/web-overview.png docs/web-machine.png
