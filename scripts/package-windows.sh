#!/usr/bin/env bash
# Makes the Windows installer and tries it under Wine: the check for the
# window and the installer (the Windows stage of scripts/test.sh builds
# without the window, since building Qt does not fit there).
#   1. the dependencies for Windows, each built once into its cache folder
#      (scripts/windows-deps.sh, scripts/windows-deps-qt.sh: the first run on
#      a fresh machine takes about 35 minutes on 2 cores);
#   2. emailClient.exe with the window and blat.exe, cross-built with
#      mingw-w64 (warnings as errors), and the test of the window's Windows
#      pieces, run under Wine inside Xvfb;
#   3. build/mingw-gui/emailClient-VERSION-setup.exe (NSIS) holding the
#      program, the relay mailer, the Qt DLLs and plugins it loads and the
#      compiler's runtime DLLs: nothing else;
#   4. the Wine smoke (scripts/windows-smoke.sh), which also photographs the
#      window into docs/main-window-windows.png.
# Prints the installer's path on stdout.
#   scripts/package-windows.sh [--no-smoke]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
smoke=1
[ "${1:-}" != "--no-smoke" ] || smoke=0
host=x86_64-w64-mingw32

if [ "$(id -u)" = 0 ]; then
  scripts/install-deps.sh >&2
fi
deps=$(scripts/windows-deps.sh)
qt=$(scripts/windows-deps-qt.sh)
libdeflate=$(scripts/windows-deps-libdeflate.sh)

build=build/mingw-gui
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
echo "=== build: windows with the window (Qt in $qt)" >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DEMAILCLIENT_WINDOWS_DEPS="$deps" -DEMAILCLIENT_WINDOWS_QT="$qt" \
  -DEMAILCLIENT_WINDOWS_LIBDEFLATE="$libdeflate" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEMAILCLIENT_WERROR=ON -DEMAILCLIENT_BUILD_GUI=ON \
  "${launcher[@]}" >/dev/null
cmake --build "$build" -j "${EMAILCLIENT_JOBS:-2}" \
  --target emailClient blat app_windows_desktop_tests >&2

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "package-windows: no version in $build/CMakeCache.txt" >&2; exit 1; }

echo "=== stage: what the installer holds" >&2
stage=$build/stage
rm -rf "$stage"
mkdir -p "$stage/platforms" "$stage/styles"
cp "$build/app/emailClient.exe" "$build/app/blat.exe" "$stage/"
cp "$qt/bin/Qt6Core.dll" "$qt/bin/Qt6Gui.dll" "$qt/bin/Qt6Widgets.dll" "$stage/"
cp "$qt/plugins/platforms/qwindows.dll" "$stage/platforms/"
cp "$qt/plugins/styles/qwindowsvistastyle.dll" "$stage/styles/"
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  cp "$("$host-g++-posix" -print-file-name="$dll")" "$stage/"
done
find "$stage" -type f \( -name '*.exe' -o -name '*.dll' \) -exec "$host-strip" --strip-unneeded {} +

# Every DLL a staged file imports is staged too, or is one of Windows' own
# (Wine's folder of them is the list, and the API sets api-ms-*/ext-ms-* are
# names that Windows resolves itself); and every staged DLL is used.
wine_dlls=$(dirname "$(find /usr/lib -path '*/wine/x86_64-windows/kernel32.dll' -print -quit)")
[ -d "$wine_dlls" ] || { echo "package-windows: Wine's DLLs not found" >&2; exit 1; }
imports() { "$host-objdump" -p "$1" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z'; }
used=" "
missing=0
while IFS= read -r f; do
  for dll in $(imports "$f"); do
    if [ -f "$stage/$dll" ] || [ -n "$(find "$stage" -maxdepth 1 -iname "$dll" -print -quit)" ]; then
      used+="$dll "
    elif [ ! -f "$wine_dlls/$dll" ] && [[ $dll != api-ms-win-* && $dll != ext-ms-win-* ]]; then
      echo "package-windows: $f needs $dll, which is neither staged nor Windows' own" >&2
      missing=1
    fi
  done
done < <(find "$stage" -type f \( -name '*.exe' -o -name '*.dll' \))
for f in "$stage"/*.dll; do
  name=$(basename "$f" | tr 'A-Z' 'a-z')
  case "$used" in
    *" $name "*) ;;
    *) echo "package-windows: $name is staged but nothing loads it" >&2; missing=1 ;;
  esac
done
((missing == 0)) || exit 1

# The uninstaller removes exactly what was installed.
filelist=$build/uninstall-files.nsh
(cd "$stage" && find . -type f | sed 's|^\./||' | sort |
  sed 's|/|\\|g; s|.*|  Delete "$INSTDIR\\&"|') >"$filelist"

# The toolkit's window class names its version: Qt642QWindowIcon for 6.4.2.
qt_version=$(sed -n 's/.*PACKAGE_VERSION "\([0-9.]*\)".*/\1/p' "$qt"/lib/cmake/Qt6/Qt6ConfigVersion*.cmake | head -n1)
[ -n "$qt_version" ] || { echo "package-windows: no Qt version in $qt" >&2; exit 1; }
window_class="Qt${qt_version//./}QWindowIcon"

setup=$repo/$build/emailClient-$version-setup.exe
echo "=== installer: $setup" >&2
makensis -V2 -DVERSION="$version" -DSTAGE="$repo/$stage" -DOUTFILE="$setup" \
  -DFILELIST="$repo/$filelist" -DWINDOW_CLASS="$window_class" \
  packaging/windows/emailClient.nsi >&2
echo "package-windows: $(du -k "$setup" | cut -f1) KiB, $(du -sk "$stage" | cut -f1) KiB installed" >&2

if ((smoke)); then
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
  WINEPREFIX=$repo/$build/wineprefix wineserver -k >/dev/null 2>&1 || true
  kill $xvfb 2>/dev/null || true
  ((status == 0)) || { echo "package-windows: the window's Windows pieces failed" >&2; exit 1; }

  echo "=== smoke: the installer under Wine" >&2
  scripts/windows-smoke.sh "$setup" docs/main-window-windows.png >&2
fi
echo "$setup"
