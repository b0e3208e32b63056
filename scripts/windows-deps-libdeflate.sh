#!/usr/bin/env bash
# Builds libdeflate for Windows (x86_64-w64-mingw32) from Debian's libdeflate
# source package of the version apt lists: the static library and its header.
#
# It has a cache folder of its own beside the ones of scripts/windows-deps.sh
# and scripts/windows-deps-qt.sh, named after the source version, the compiler
# and this recipe, so changing it rebuilds only this small library (a few
# seconds). When the folder is complete the script does nothing. Prints the
# folder on stdout; everything else goes to stderr.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
recipe=1                  # raise when the build steps below change
host=x86_64-w64-mingw32
package=libdeflate
# shellcheck source=windows-deps-common.sh
. "$repo/scripts/windows-deps-common.sh"

ensure_source_entries "$package"
compiler=$("$host-gcc-posix" -dumpversion)
prefix_for() { echo "$cache/$package-$1+mingw-$compiler+recipe-$recipe"; }

# The newest complete build of a listed version is used as it is.
versions=$(source_versions "$package")
for v in $versions; do
  if [ -f "$(prefix_for "$v")/.complete" ]; then
    log "up to date: $(prefix_for "$v")"
    prefix_for "$v"
    exit 0
  fi
done

mkdir -p "$cache"
work=$(mktemp -d "$cache/build-libdeflate.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
for v in $versions; do
  log "fetching the source of $package $v"
  if apt-get source --download-only "$package=$v" >&2; then
    version=$v
    break
  fi
done
[ -n "${version:-}" ] || { log "no version of $package could be fetched"; exit 1; }
upstream=${version#*:}
dpkg-source -x "${package}_${upstream}.dsc" src >/dev/null

prefix=$(prefix_for "$version")
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib"
# The Makefile names the static library libdeflatestatic.lib for MinGW; it
# is installed under the name the linker looks for.
log "building $package"
make -C src -j"${EMAILCLIENT_JOBS:-2}" CC="$host-gcc-posix" AR="$host-gcc-ar-posix" \
  CFLAGS="-O2" libdeflatestatic.lib >&2
install -m644 src/libdeflate.h "$prefix/include/"
install -m644 src/libdeflatestatic.lib "$prefix/lib/libdeflate.a"
touch "$prefix/.complete"
log "built: $prefix"
echo "$prefix"
