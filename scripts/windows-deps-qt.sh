#!/usr/bin/env bash
# Builds Qt's base module for Windows (x86_64-w64-mingw32) from Debian's
# qt6-base source package: Core, Gui, Widgets and the Windows platform plugin,
# as shared libraries, with no OpenGL, Vulkan, SQL, network, D-Bus, XML or
# print support. The code generators (moc, uic, rcc) are the host's: the
# source version must be the installed qt6-base-dev's.
#
# It has a cache folder of its own beside the one of scripts/windows-deps.sh,
# named after the source version, the compiler and this recipe, so changing
# either recipe rebuilds only its own half. When the folder is complete the
# script does nothing. Prints the folder on stdout; everything else goes to
# stderr. Took 65 minutes (71 minutes of CPU) on a 2-core machine shared with
# other builds; about 20 on 2 idle cores.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
recipe=1                  # raise when the build steps below change
jobs=${EMAILCLIENT_JOBS:-2}
host=x86_64-w64-mingw32
package=qt6-base
# shellcheck source=windows-deps-common.sh
. "$repo/scripts/windows-deps-common.sh"

host_qt=$(dpkg-query -W -f '${Version}' qt6-base-dev 2>/dev/null || true)
[ -n "$host_qt" ] || { log "qt6-base-dev is not installed (scripts/install-deps.sh)"; exit 1; }
ensure_source_entries "$package"
compiler=$("$host-g++-posix" -dumpversion)
prefix_for() { echo "$cache/$package-$1+mingw-$compiler+recipe-$recipe"; }

# Only the host's version: its moc and rcc write code for their own headers.
version=${host_qt#*:}
prefix=$(prefix_for "$version")
if [ -f "$prefix/.complete" ]; then
  log "up to date: $prefix"
  echo "$prefix"
  exit 0
fi

start=$(date +%s)
mkdir -p "$cache"
work=$(mktemp -d "$cache/build-qt.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
log "fetching the source of $package $host_qt"
apt-get source --download-only "$package=$host_qt" >&2
dpkg-source -x "${package}_${version}.dsc" src >/dev/null
rm -rf "$prefix"
mkdir -p "$prefix"

# The project's toolchain links its programs with -static; Qt's DLLs use the
# shared C++ runtime, which then ships beside the program.
cat > toolchain.cmake <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $host-gcc-posix)
set(CMAKE_CXX_COMPILER $host-g++-posix)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_AR $host-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB $host-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH /usr/$host)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TOOLCHAIN

features=()
# Debian's source has no wintab.h, which tablet events need; -no-opengl must
# be the input, or dynamic OpenGL stays on for Windows and the platform
# plugin does not compile.
for f in opengl opengl_dynamic dynamicgl vulkan tabletevent sql network dbus testlib \
  printsupport concurrent xml zstd system_zlib system_pcre2 system_freetype \
  system_harfbuzz system_png system_jpeg system_doubleconversion sql_odbc; do
  features+=("-DFEATURE_$f=OFF")
done
for f in gui widgets png jpeg freetype harfbuzz; do
  features+=("-DFEATURE_$f=ON")
done

log "configuring $package"
cmake -S src -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=ON \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
  -DINPUT_opengl=no "${features[@]}" >&2
log "building $package (about 1,000 steps)"
nice cmake --build build -j"$jobs" >&2
cmake --install build >/dev/null

touch "$prefix/.complete"
log "built in $(($(date +%s) - start)) s, $(du -sh "$prefix" | cut -f1): $prefix"
echo "$prefix"
