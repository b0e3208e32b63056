#!/usr/bin/env bash
# Builds the Windows (x86_64-w64-mingw32) dependencies from Debian's source
# packages: OpenSSL, Poco (Foundation, Net, Util, Crypto, NetSSL, XML, JSON;
# static) and GoogleTest with GoogleMock. They go into a cache folder outside
# the source tree, named after the source versions, the compiler and this
# recipe; when that folder is complete the script does nothing.
#
# Prints the folder (the prefix for cmake/mingw-w64-x86_64.cmake) on stdout;
# everything else goes to stderr.
#
# Cache root: see scripts/windows-deps-common.sh.
# Needs dpkg-dev and mingw-w64 (scripts/install-deps.sh); as root it adds a
# deb-src entry made from the machine's own apt sources when none exists.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
recipe=1                  # raise when the build steps below change
jobs=${EMAILCLIENT_JOBS:-2}
host=x86_64-w64-mingw32
packages=(openssl poco googletest)

# shellcheck source=windows-deps-common.sh
. "$repo/scripts/windows-deps-common.sh"
ensure_source_entries openssl

declare -A versions
for p in "${packages[@]}"; do
  versions[$p]=$(source_versions "$p")
  [ -n "${versions[$p]}" ] || { log "no source package $p"; exit 1; }
done
compiler=$("$host-g++-posix" -dumpversion)
# openssl_3.0.17-1~deb12u2+poco_1.11.0-3+googletest_1.12.1-0.2+mingw-12-posix+recipe-1
prefix_for() { echo "$cache/openssl_$1+poco_$2+googletest_$3+mingw-$compiler+recipe-$recipe"; }

# A complete build of any version apt lists will do, the newest first.
for o in ${versions[openssl]}; do
  for q in ${versions[poco]}; do
    for g in ${versions[googletest]}; do
      prefix=$(prefix_for "${o#*:}" "${q#*:}" "${g#*:}")
      if [ -f "$prefix/.complete" ]; then
        log "up to date: $prefix"
        echo "$prefix"
        exit 0
      fi
    done
  done
done

start=$(date +%s)
mkdir -p "$cache"
work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
declare -A fetched
for p in "${packages[@]}"; do
  for v in ${versions[$p]}; do
    log "fetching the source of $p $v"
    if apt-get source --download-only "$p=$v" >&2; then
      fetched[$p]=${v#*:}
      break
    fi
  done
  [ -n "${fetched[$p]:-}" ] || { log "could not fetch any source of $p"; exit 1; }
  # Unpacked with Debian's patches applied, as the package builds it.
  dpkg-source -x "${p}_${fetched[$p]}.dsc" "src-$p" >/dev/null
done
prefix=$(prefix_for "${fetched[openssl]}" "${fetched[poco]}" "${fetched[googletest]}")
rm -rf "$prefix"
mkdir -p "$prefix"

cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake"
  -DEMAILCLIENT_WINDOWS_DEPS="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix"
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF)

log "building OpenSSL"
(cd src-openssl &&
  ./Configure mingw64 no-shared no-tests --cross-compile-prefix="$host-" \
    CC=gcc-posix CXX=g++-posix AR=gcc-ar-posix RANLIB=gcc-ranlib-posix \
    --prefix="$prefix" --libdir=lib \
    "--openssldir=C:/Program Files/Common Files/SSL" >&2 &&
  nice make -j"$jobs" build_libs >/dev/null &&
  make install_dev >/dev/null)

log "building Poco"
# mingw's headers are lower case; and its wincrypt.h defines a macro that one
# of Poco's enumerators is named after.
sed -i 's/<Winsock2.h>/<winsock2.h>/; s/<Iphlpapi.h>/<iphlpapi.h>/' \
  src-poco/Foundation/include/Poco/UnWindows.h
sed -i '0,/enum MessageType/s//#undef TIMESTAMP_REQUEST\n\tenum MessageType/' \
  src-poco/Net/include/Poco/Net/ICMPv4PacketImpl.h
poco_off=()
for c in ENCODINGS ENCODINGS_COMPILER MONGODB DATA DATA_SQLITE DATA_MYSQL DATA_POSTGRESQL \
  DATA_ODBC REDIS PDF NETSSL_WIN JWT SEVENZIP ZIP APACHECONNECTOR CPPPARSER POCODOC \
  PAGECOMPILER PAGECOMPILER_FILE2PAGE ACTIVERECORD ACTIVERECORD_COMPILER TESTS; do
  poco_off+=("-DENABLE_$c=OFF")
done
cmake -S src-poco -B build-poco "${cross[@]}" "${poco_off[@]}" \
  -DENABLE_FOUNDATION=ON -DENABLE_XML=ON -DENABLE_JSON=ON -DENABLE_UTIL=ON -DENABLE_NET=ON \
  -DENABLE_CRYPTO=ON -DENABLE_NETSSL=ON -DFORCE_OPENSSL=ON \
  -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON >/dev/null
nice cmake --build build-poco -j"$jobs" >/dev/null
cmake --install build-poco >/dev/null

log "building GoogleTest"
cmake -S src-googletest -B build-googletest "${cross[@]}" -DBUILD_GMOCK=ON \
  -DINSTALL_GTEST=ON >/dev/null
nice cmake --build build-googletest -j"$jobs" >/dev/null
cmake --install build-googletest >/dev/null

touch "$prefix/.complete"
log "built in $(($(date +%s) - start)) s: $prefix"
echo "$prefix"
