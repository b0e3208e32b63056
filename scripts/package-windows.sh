#!/usr/bin/env bash
# Makes the Windows installers and tries them under Wine: the check for the
# window and the installers (the Windows stage of scripts/test.sh builds
# without the window, since building Qt does not fit there).
#   1. the dependencies for Windows, each built once into its cache folder
#      (scripts/windows-deps.sh, scripts/windows-deps-qt.sh: the first run on
#      a fresh machine takes about 35 minutes on 2 cores);
#   2. emailClient.exe (the tray client, a Windows-subsystem program),
#      emailClient.com (the same program for the command line) and blat.exe,
#      cross-built with mingw-w64 (warnings as errors), and the test of the
#      window's Windows pieces, run under Wine inside Xvfb;
#   3. build/mingw-gui/emailClient-VERSION-setup.exe (NSIS, per user or for
#      all users) and build/mingw-gui/emailClient-VERSION.msi (wixl, per
#      machine, for company software deployment), each holding the programs,
#      the relay mailer, the Qt DLLs and plugins they load and the compiler's
#      runtime DLLs: nothing else;
#   4. signing: with EMAILCLIENT_SIGN_PKCS12 (a PKCS#12 file with the
#      code-signing certificate and its key) and EMAILCLIENT_SIGN_PASSWORD_FILE
#      (a file holding its password; osslsigncode reads it from there, never
#      from a command line), the programs, the relay mailer, the MSI's action
#      DLL and both installers are signed with osslsigncode
#      (EMAILCLIENT_SIGN_TIMESTAMP_URL adds a time stamp). Without them
#      everything is built unsigned, and the script says so;
#   5. the Wine smoke (scripts/windows-smoke.sh), which also photographs the
#      window into docs/main-window-windows.png. For its upgrade steps the
#      same sources are built again with a later version (1.0.1.0 above
#      1.0.0.1: see EMAILCLIENT_NEXT_VERSION) into build/mingw-gui-next, and
#      those packages are signed with a test CA and certificate that the check
#      makes itself (build/mingw-gui-next/test-signing); every signature is
#      verified against that CA.
# EMAILCLIENT_VERSION builds another version than the one in CMakeLists.txt.
# Prints the installers' paths on stdout.
#   scripts/package-windows.sh [--no-smoke]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
smoke=1
[ "${1:-}" != "--no-smoke" ] || smoke=0
host=x86_64-w64-mingw32
started=$(date +%s)

if [ "$(id -u)" = 0 ]; then
  scripts/install-deps.sh >&2
fi
for tool in makensis wixl osslsigncode openssl; do
  command -v "$tool" >/dev/null || { echo "package-windows: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
deps=$(scripts/windows-deps.sh)
qt=$(scripts/windows-deps-qt.sh)
libdeflate=$(scripts/windows-deps-libdeflate.sh)
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# sign_files P12 PASSWORD_FILE FILE...: signs each file in place (SHA-256
# Authenticode; MSI files too).
sign_files() {
  local p12=$1 passfile=$2 f
  shift 2
  local stamp=()
  [ -z "${EMAILCLIENT_SIGN_TIMESTAMP_URL:-}" ] || stamp=(-ts "$EMAILCLIENT_SIGN_TIMESTAMP_URL")
  for f in "$@"; do
    rm -f "$f.signed"
    osslsigncode sign -pkcs12 "$p12" -readpass "$passfile" -h sha256 \
      -n emailClient -i https://emailclient.invalid/ "${stamp[@]}" \
      -in "$f" -out "$f.signed" >/dev/null ||
      { echo "package-windows: signing $f failed" >&2; return 1; }
    mv "$f.signed" "$f"
  done
}

# package BUILD VERSION P12 PASSWORD_FILE TARGETS...: builds the programs into
# BUILD (VERSION empty: the one of CMakeLists.txt), stages them and makes both
# installers, signed when P12 is given. Sets setup, msi and signed_files.
package() {
  local build=$1 version_override=$2 p12=$3 passfile=$4
  shift 4
  local version_args=()
  [ -z "$version_override" ] || version_args=(-DEMAILCLIENT_VERSION="$version_override")
  echo "=== build: windows with the window into $build (Qt in $qt)" >&2
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DEMAILCLIENT_WINDOWS_DEPS="$deps" -DEMAILCLIENT_WINDOWS_QT="$qt" \
    -DEMAILCLIENT_WINDOWS_LIBDEFLATE="$libdeflate" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEMAILCLIENT_WERROR=ON -DEMAILCLIENT_BUILD_GUI=ON \
    "${version_args[@]}" "${launcher[@]}" >/dev/null
  cmake --build "$build" -j "${EMAILCLIENT_JOBS:-2}" \
    --target emailClient emailClient_console blat emailclient_msi_actions "$@" >&2

  local version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  [ -n "$version" ] || { echo "package-windows: no version in $build/CMakeCache.txt" >&2; exit 1; }

  echo "=== stage: what the installers hold" >&2
  local stage=$build/stage
  rm -rf "$stage"
  mkdir -p "$stage/platforms" "$stage/styles"
  cp "$build/app/emailClient.exe" "$build/app/emailClient.com" "$build/app/blat.exe" "$stage/"
  cp "$qt/bin/Qt6Core.dll" "$qt/bin/Qt6Gui.dll" "$qt/bin/Qt6Widgets.dll" "$stage/"
  cp "$qt/plugins/platforms/qwindows.dll" "$stage/platforms/"
  cp "$qt/plugins/styles/qwindowsvistastyle.dll" "$stage/styles/"
  for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    cp "$("$host-g++-posix" -print-file-name="$dll")" "$stage/"
  done
  find "$stage" -type f \( -name '*.exe' -o -name '*.com' -o -name '*.dll' \) \
    -exec "$host-strip" --strip-unneeded {} +
  local actions=$build/msi-actions/EndRunningCopies.dll
  mkdir -p "$(dirname "$actions")"
  cp "$build/packaging/EndRunningCopies.dll" "$actions"
  "$host-strip" --strip-unneeded "$actions"

  # The window's program has no console; the command line's has one.
  local subsystem_exe subsystem_com
  subsystem_exe=$("$host-objdump" -p "$stage/emailClient.exe" | awk '/^Subsystem/ { print $2 + 0 }')
  subsystem_com=$("$host-objdump" -p "$stage/emailClient.com" | awk '/^Subsystem/ { print $2 + 0 }')
  [ "$subsystem_exe" = 2 ] && [ "$subsystem_com" = 3 ] || {
    echo "package-windows: subsystems: emailClient.exe $subsystem_exe (not 2), emailClient.com $subsystem_com (not 3)" >&2
    exit 1
  }

  # Every DLL a staged file imports is staged too, or is one of Windows' own
  # (Wine's folder of them is the list, and the API sets api-ms-*/ext-ms-* are
  # names that Windows resolves itself); and every staged DLL is used. The
  # MSI's action DLL runs from a temporary folder: it may import Windows' own
  # DLLs only.
  local wine_dlls
  wine_dlls=$(dirname "$(find /usr/lib -path '*/wine/x86_64-windows/kernel32.dll' -print -quit)")
  [ -d "$wine_dlls" ] || { echo "package-windows: Wine's DLLs not found" >&2; exit 1; }
  imports() { "$host-objdump" -p "$1" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z'; }
  local used=" " missing=0 f dll name
  while IFS= read -r f; do
    for dll in $(imports "$f"); do
      if [ -f "$stage/$dll" ] || [ -n "$(find "$stage" -maxdepth 1 -iname "$dll" -print -quit)" ]; then
        used+="$dll "
      elif [ ! -f "$wine_dlls/$dll" ] && [[ $dll != api-ms-win-* && $dll != ext-ms-win-* ]]; then
        echo "package-windows: $f needs $dll, which is neither staged nor Windows' own" >&2
        missing=1
      fi
    done
  done < <(find "$stage" -type f \( -name '*.exe' -o -name '*.com' -o -name '*.dll' \))
  for f in "$stage"/*.dll; do
    name=$(basename "$f" | tr 'A-Z' 'a-z')
    case "$used" in
      *" $name "*) ;;
      *) echo "package-windows: $name is staged but nothing loads it" >&2; missing=1 ;;
    esac
  done
  for dll in $(imports "$actions"); do
    [ -f "$wine_dlls/$dll" ] || { echo "package-windows: the MSI's action DLL needs $dll" >&2; missing=1; }
  done
  ((missing == 0)) || exit 1

  signed_files=()
  if [ -n "$p12" ]; then
    echo "=== sign: the programs and the action DLL" >&2
    sign_files "$p12" "$passfile" "$stage/emailClient.exe" "$stage/emailClient.com" \
      "$stage/blat.exe" "$actions"
    signed_files+=("$stage/emailClient.exe" "$stage/emailClient.com" "$stage/blat.exe" "$actions")
  fi

  # The uninstaller removes exactly what was installed.
  local filelist=$build/uninstall-files.nsh
  (cd "$stage" && find . -type f | sed 's|^\./||' | sort |
    sed 's|/|\\|g; s|.*|  Delete "$INSTDIR\\&"|') >"$filelist"

  # The toolkit's window class names its version: Qt642QWindowIcon for 6.4.2.
  local qt_version window_class
  qt_version=$(sed -n 's/.*PACKAGE_VERSION "\([0-9.]*\)".*/\1/p' "$qt"/lib/cmake/Qt6/Qt6ConfigVersion*.cmake | head -n1)
  [ -n "$qt_version" ] || { echo "package-windows: no Qt version in $qt" >&2; exit 1; }
  window_class="Qt${qt_version//./}QWindowIcon"

  setup=$repo/$build/emailClient-$version-setup.exe
  echo "=== installer: $setup" >&2
  local sign_uninstaller=()
  if [ -n "$p12" ]; then
    # The uninstaller that the installer writes is signed as it is made.
    sign_uninstaller=(-DSIGN_UNINSTALLER="osslsigncode sign -pkcs12 \"$(realpath "$p12")\" -readpass \"$(realpath "$passfile")\" -h sha256 -n emailClient -in \"%1\" -out \"%1.signed\" >/dev/null && mv \"%1.signed\" \"%1\"")
  fi
  makensis -V2 -DVERSION="$version" -DSTAGE="$repo/$stage" -DOUTFILE="$setup" \
    -DFILELIST="$repo/$filelist" -DWINDOW_CLASS="$window_class" "${sign_uninstaller[@]}" \
    packaging/windows/emailClient.nsi >&2
  echo "package-windows: $(du -k "$setup" | cut -f1) KiB, $(du -sk "$stage" | cut -f1) KiB installed" >&2

  msi=$repo/$build/emailClient-$version.msi
  echo "=== MSI: $msi" >&2
  python3 packaging/windows/msi-files.py "$stage" >"$build/msi-files.wxs"
  # wixl finds the sources relative to where it runs.
  (cd "$stage" && wixl -a x64 -D Version="$version" \
    -D Actions="$(realpath --relative-to=. "$repo/$actions")" \
    -o "$msi" "$repo/packaging/windows/emailClient.wxs" "$repo/$build/msi-files.wxs") >&2
  echo "package-windows: $(du -k "$msi" | cut -f1) KiB" >&2

  if [ -n "$p12" ]; then
    echo "=== sign: both installers" >&2
    sign_files "$p12" "$passfile" "$setup" "$msi"
    signed_files+=("$setup" "$msi")
  fi
}

p12=${EMAILCLIENT_SIGN_PKCS12:-}
passfile=${EMAILCLIENT_SIGN_PASSWORD_FILE:-}
if [ -n "$p12" ]; then
  [ -f "$p12" ] || { echo "package-windows: EMAILCLIENT_SIGN_PKCS12: no file $p12" >&2; exit 1; }
  [ -n "$passfile" ] && [ -f "$passfile" ] ||
    { echo "package-windows: EMAILCLIENT_SIGN_PASSWORD_FILE must name the file with the certificate's password" >&2; exit 1; }
fi
package build/mingw-gui "${EMAILCLIENT_VERSION:-}" "$p12" "$passfile" app_windows_desktop_tests
main_setup=$setup main_msi=$msi
if [ -n "$p12" ]; then
  echo "package-windows: signed with $p12" >&2
  # Against the system's trusted roots, or the CA given for a private one.
  for f in "${signed_files[@]}"; do
    osslsigncode verify ${EMAILCLIENT_SIGN_CAFILE:+-CAfile "$EMAILCLIENT_SIGN_CAFILE"} -in "$f" >/dev/null ||
      { echo "package-windows: the signature of $f does not verify" >&2; exit 1; }
  done
else
  echo "package-windows: NOT SIGNED (no certificate: set EMAILCLIENT_SIGN_PKCS12 and EMAILCLIENT_SIGN_PASSWORD_FILE)" >&2
fi

if ((smoke)); then
  build=build/mingw-gui
  echo "=== test: the window's Windows pieces (under Wine, in Xvfb)" >&2
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$build/display" >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null || true' EXIT
  for _ in $(seq 100); do [ -s "$build/display" ] && break; sleep 0.2; done
  status=0
  (
    cd "$build"
    rm -rf wineprefix wineprefix.lock
    [ "$(id -u)" != 0 ] || export EMAILCLIENT_WINE_USER=${EMAILCLIENT_WINE_USER:-nobody}
    EMAILCLIENT_WINE_DISPLAY=:$(cat display) ctest -L windows-desktop --output-on-failure \
      --timeout 300 --no-tests=error >ctest-desktop.log 2>&1
  ) || status=1
  cat "$build/ctest-desktop.log" >&2
  # A test that did not run is a failure here.
  ! grep -q 'Skipped\|did not run\|NOT_BUILT' "$build/ctest-desktop.log" || status=1
  # The tests' Wine server runs as the user the tests ran as.
  as=()
  if [ "$(id -u)" = 0 ]; then
    wine_user=${EMAILCLIENT_WINE_USER:-nobody}
    as=(setpriv --reuid="$wine_user" --regid="$(id -g "$wine_user")" --init-groups --)
  fi
  WINEPREFIX=$repo/$build/wineprefix "${as[@]}" wineserver -k >/dev/null 2>&1 || true
  kill $xvfb 2>/dev/null || true
  ((status == 0)) || { echo "package-windows: the window's Windows pieces failed" >&2; exit 1; }

  # A later version of the same sources, for the upgrades; signed with a test
  # certificate made here, so that the signed installers are the ones tried.
  next=build/mingw-gui-next
  next_version=${EMAILCLIENT_NEXT_VERSION:-1.0.1.0}
  testca=$next/test-signing
  echo "=== test signing: a test CA and code-signing certificate in $testca" >&2
  scripts/make-test-signing.sh "$testca" >&2
  package "$next" "$next_version" "$testca/signing.p12" "$testca/password" 
  for f in "${signed_files[@]}"; do
    osslsigncode verify -CAfile "$testca/ca.pem" -in "$f" >"$f.verify.log" 2>&1 ||
      { cat "$f.verify.log" >&2; echo "package-windows: the signature of $f does not verify" >&2; exit 1; }
    echo "package-windows: signature verified: $f" >&2
  done
  # An unsigned file is no signed one.
  ! osslsigncode verify -CAfile "$testca/ca.pem" -in "$build/stage/blat.exe" >/dev/null 2>&1 || [ -n "$p12" ] ||
    { echo "package-windows: verify passed on an unsigned file" >&2; exit 1; }

  echo "=== smoke: the installers under Wine" >&2
  scripts/windows-smoke.sh "$main_setup" "$main_msi" "$setup" "$msi" docs/main-window-windows.png >&2
fi
echo "package-windows: done in $(($(date +%s) - started)) s" >&2
echo "$main_setup"
echo "$main_msi"
