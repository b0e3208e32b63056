#!/usr/bin/env bash
# Sets up a fresh Debian machine (as root), builds everything twice (optimised
# with warnings as errors, and under ASan+UBSan) and runs all tests in both;
# as root it then makes the Debian package, installs, checks and removes it.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" = 0 ]; then
  scripts/install-deps.sh
fi

export QT_QPA_PLATFORM=offscreen
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

status=0
# CI keeps only the end of what this prints: every failure is repeated there,
# with the end of each failed test's own output.
failures=()
failed_tests() { # BUILD-FOLDER STAGE
  local log=$1/Testing/Temporary/LastTestsFailed.log name
  [ -f "$log" ] || { failures+=("$2: no test list (the run did not finish)"); return; }
  while IFS= read -r name; do
    name=${name#*:}; name=${name%%  #*}
    failures+=("$2: $name")
    awk -v t="$name" 'index($0, "Testing: " t) { on = 1; n = 0 } on { buf[n++ % 25] = $0 }
      on && /^Test time =/ { for (i = (n > 25 ? n - 25 : 0); i < n; i++) print "    | " buf[i % 25]; on = 0 }' \
      "$1/Testing/Temporary/LastTest.log" >>"$summary_detail"
  done <"$log"
}
summary_detail=$(mktemp)
trap 'rm -f "$summary_detail"' EXIT
for kind in release asan; do
  echo "=== build: $kind"
  scripts/build.sh "$kind"
  echo "=== test: $kind"
  if ! (cd "build/$kind" && ctest --output-on-failure -j 2 --timeout 600); then
    status=1
    failed_tests "build/$kind" "$kind"
  fi
done

# The suites that start threads, under ThreadSanitizer: any report fails them.
tsan_suites="transmission/transmission_tests logfile/logfile_tests"
echo "=== build and test: tsan ($tsan_suites)"
EMAILCLIENT_TARGETS="$(basename -a $tsan_suites | tr '\n' ' ')" scripts/build.sh tsan
for suite in $tsan_suites; do
  TSAN_OPTIONS="halt_on_error=1:exitcode=66" "build/tsan/tests/$suite" --gtest_brief=1 ||
    { status=1; failures+=("tsan: $suite"); }
done

# The Debian package of the tested release build, installed and removed again.
if [ "$(id -u)" = 0 ]; then
  echo "=== package"
  if ! debs=$(scripts/package.sh release | tail -n 2) ||
     ! scripts/package-check.sh "$(sed -n 2p <<<"$debs")" "$(sed -n 1p <<<"$debs")"; then
    status=1
    failures+=("package: building or checking the Debian packages")
  fi
fi

# Windows: cross-built, tested under Wine.
if ! scripts/test-windows.sh; then
  status=1
  failed_tests build/mingw windows
fi

echo "=== summary"
if ((${#failures[@]})); then
  printf 'FAILED %s\n' "${failures[@]}"
  cat "$summary_detail"
else
  echo "every stage passed"
fi
exit $status
