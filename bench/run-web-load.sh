#!/usr/bin/env bash
# Load on statusReceiver's page: 10,000 machines x 365 days seeded into
# SQLite and into a private PostgreSQL 15, then 20 concurrent clients (ab)
# on the overview's first page (200 rows) and on a machine page; prints the
# 50th and 95th percentiles.
#   bench/run-web-load.sh [--machines N] [--days N] [--requests N] [--only sqlite|postgresql]
# Needs the release build (scripts/build.sh release), ab (apache2-utils),
# curl, and root for the private PostgreSQL (initdb as the user postgres).
set -euo pipefail
cd "$(dirname "$0")/.."
program=$PWD/build/release/receiver/statusReceiver
machines=10000 days=365 requests=2000 only=""
while (($#)); do
  case "$1" in
    --machines) machines=$2; shift 2 ;;
    --days) days=$2; shift 2 ;;
    --requests) requests=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
work=$(mktemp -d /tmp/web-load.XXXXXX)
chmod 755 "$work"
pgbin=/usr/lib/postgresql/15/bin
cleanup() {
  [[ -n "${server:-}" ]] && kill "$server" 2>/dev/null || true
  [[ -d "$work/pg" ]] && runuser -u postgres -- "$pgbin/pg_ctl" -D "$work/pg" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
printf 'load-test-password\n' > "$work/password"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"

run() { # KIND DB-URL
  local kind=$1 db=$2
  "$program" user add bench --password-file "$work/password" --store "$work/store-$kind" --db "$db" --config /dev/null >/dev/null
  if [[ $kind == sqlite ]]; then
    /usr/bin/python3 bench/web_seed.py --sqlite "$db" --machines "$machines" --days "$days"
  else
    /usr/bin/python3 bench/web_seed.py --postgres "$db" --machines "$machines" --days "$days"
  fi
  "$program" serve --listen 127.0.0.1:0 --store "$work/store-$kind" --db "$db" --config /dev/null \
    >"$work/serve.out" 2>"$work/serve.err" &
  server=$!
  for _ in $(seq 100); do grep -q serving "$work/serve.out" && break; sleep 0.1; done
  local url
  url=$(sed -n 's/.*serving on //p' "$work/serve.out")
  # Log in as a browser would.
  local jar=$work/jar csrf session
  rm -f "$jar"
  csrf=$(curl -s -c "$jar" "$url/login" | sed -n 's/.*name="csrf" value="\([0-9a-f]*\)".*/\1/p')
  curl -s -b "$jar" -c "$jar" -o /dev/null --data "csrf=$csrf&user=bench&password=load-test-password" "$url/login"
  session=$(awk '$6 == "sr_session" {print $7}' "$jar")
  [[ -n $session ]] || { echo "login failed" >&2; exit 1; }
  curl -s -o /dev/null -b "sr_session=$session" "$url/"  # the first build of the machine list
  for page in "/" "/machine?serial=M00042"; do
    local out
    out=$(ab -q -n "$requests" -c 20 -C "sr_session=$session" "$url$page" 2>&1)
    if ! grep -q "Non-2xx responses" <<<"$out"; then :; else echo "$out" >&2; echo "errors on $page" >&2; exit 1; fi
    printf '%-11s %-24s p50 %5s ms  p95 %5s ms  %s req/s\n' "$kind" "$page" \
      "$(awk '$1 == "50%" {print $2}' <<<"$out")" "$(awk '$1 == "95%" {print $2}' <<<"$out")" \
      "$(awk '/Requests per second/ {print $4}' <<<"$out")"
  done
  kill "$server"; wait "$server" || true; server=""
}

if [[ -z $only || $only == sqlite ]]; then
  mkdir -p "$work/store-sqlite"
  run sqlite "$work/store-sqlite/index.sqlite"
fi
if [[ -z $only || $only == postgresql ]]; then
  chown postgres "$work"
  runuser -u postgres -- "$pgbin/initdb" -D "$work/pg" --auth=trust -U postgres >/dev/null
  runuser -u postgres -- "$pgbin/pg_ctl" -D "$work/pg" -o "-k $work -c listen_addresses=''" -w -l "$work/pg.log" start >/dev/null
  runuser -u postgres -- "$pgbin/createdb" -h "$work" load
  mkdir -p "$work/store-postgresql"
  run postgresql "postgresql://postgres@/load?host=$work"
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
