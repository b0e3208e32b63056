# Shared by scripts/windows-deps.sh and scripts/windows-deps-qt.sh (sourced):
# the cache root, the versions apt lists for a source package, and a deb-src
# entry made from the machine's own apt sources.
#
# Cache root: $EMAILCLIENT_WINDOWS_DEPS_CACHE, else /var/cache/emailclient-windows-deps
# for root, else ${XDG_CACHE_HOME:-~/.cache}/emailclient-windows-deps.

log() { echo "windows-deps: $*" >&2; }

if [ -n "${EMAILCLIENT_WINDOWS_DEPS_CACHE:-}" ]; then
  cache=$EMAILCLIENT_WINDOWS_DEPS_CACHE
elif [ "$(id -u)" = 0 ]; then
  cache=/var/cache/emailclient-windows-deps
else
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/emailclient-windows-deps
fi

# The versions of a source package that apt lists, newest first. A mirror
# may list a version that it no longer serves; the build falls back to the
# next one.
source_versions() {
  local v sorted=() i
  for v in $(apt-cache showsrc "$1" 2>/dev/null | awk -v p="$1" \
      '/^Package:/ { ours = $2 == p } ours && /^Version:/ { print $2 }' | sort -u); do
    i=${#sorted[@]}
    sorted+=("$v")
    while ((i > 0)) && dpkg --compare-versions "${sorted[i-1]}" lt "$v"; do
      sorted[i]=${sorted[i-1]}
      ((i--))
    done
    sorted[i]=$v
  done
  echo "${sorted[@]}"
}

# A deb-src twin of every enabled Debian entry of this machine's apt sources
# (one-line and deb822 formats), in a list file of its own.
add_source_entries() {
  local codename list=/etc/apt/sources.list.d/emailclient-deb-src.sources
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:?}")
  {
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      # deb [options] URI suite components  ->  one deb822 stanza each
      awk -v c="$codename" '$1 == "deb" {
          i = 2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
          if ($(i+1) !~ "^" c) next
          printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:", $i, $(i+1)
          for (j = i + 2; j <= NF; j++) printf " %s", $j
          printf "\n\n" }' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && [ "$f" != "$list" ] || continue
      # Stanzas of type deb whose suites are this release's, with deb-src.
      awk -v c="$codename" 'BEGIN { RS = ""; FS = "\n" }
        {
          deb = 0; ours = 0; off = 0; out = ""
          for (i = 1; i <= NF; i++) {
            if ($i ~ /^#/) continue
            if ($i ~ /^Types:/) { if ($i ~ /[: ]deb( |$)/) deb = 1; out = out "Types: deb-src\n"; continue }
            if ($i ~ /^Suites:/ && $i ~ (" " c)) ours = 1
            if ($i ~ /^Enabled: *no/) off = 1
            out = out $i "\n"
          }
          if (deb && ours && !off) printf "%s\n", out
        }' "$f"
    done
  } > "$list.new"
  if [ ! -s "$list.new" ]; then
    rm -f "$list.new"
    log "no Debian entry in the apt sources to derive a deb-src entry from"
    exit 1
  fi
  mv "$list.new" "$list"
  log "added $list; updating its index"
  apt-get update -o Dir::Etc::sourcelist="$list" -o Dir::Etc::sourceparts=- \
    -o APT::Get::List-Cleanup=0 >&2
}

# Makes sure apt knows source package $1; as root, adds the entries when none exist.
ensure_source_entries() {
  [ -z "$(source_versions "$1")" ] || return 0
  if [ "$(id -u)" != 0 ]; then
    log "apt knows no source packages; run this once as root"
    exit 1
  fi
  add_source_entries
}
