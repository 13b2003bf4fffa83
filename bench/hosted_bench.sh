#!/usr/bin/env bash
# Whole-program benchmark of `zerva serve --hosted`: requests per second under wrk, each
# beside a reference measured in the same run on the same machine:
#   - /healthz beside nginx serving a static file of the same bytes (target: at least
#     0.6 of nginx);
#   - an authenticated small JSON answer that needs no database work (the answer to a
#     repo segment that is no repo name, after signing in with the shared token) beside
#     nginx the same way (target: at least 0.5 of nginx);
#   - the repo list (one query) beside pgbench running the list's statement alone, with
#     the same parameters, on the server's own database (prepared protocol), twice: with
#     as many clients as wrk has connections and as many threads (the target, at least
#     0.6 of pgbench, is of this one), and with as many clients as the server's pool has
#     connections (pool_max_conns's default: the larger of 4 and the CPU count), which
#     is as many statements at once as the server can ever have in flight; and beside
#     nginx serving the list's bytes;
# and the server's resident memory when idle (target: below 30 MiB). Each measurement
# runs BENCH_RUNS times, the sides one after the other within a run, so that all see
# the same load; reported are the best and the median rate of each side, and the ratio
# of ours to the reference for both (best over best, median over median). The server
# runs through scripts/run on a throwaway data folder, with its own cluster.
#
# Needs wrk, nginx and pgbench (apt-get install wrk nginx-light; pgbench comes with
# postgresql-15; not part of scripts/setup).
#   BENCH_RUNS (default 5), BENCH_SECONDS (default 5), BENCH_CONNECTIONS (default 64),
#   BENCH_THREADS (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/hosted_server.sh
repo=$PWD

need_tools hosted_bench "apt-get install wrk nginx-light" wrk nginx curl
need_pgbench hosted_bench
pgbench=$pgbin/pgbench

runs=${BENCH_RUNS:-5}
seconds=${BENCH_SECONDS:-5}
connections=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-4}

bench_work zerva-bench nginx_pid:QUIT

rps() { awk '/^Requests\/sec:/ { print $2 }'; }

# The hosted server, on a cluster and data folder of its own, on a port the system picks.
start_hosted "$work" || exit 1

# nginx with a static file holding the same bytes as the health answer.
mkdir -p "$work/www" "$work/nginx"
curl -fsS "http://127.0.0.1:$zerva_port/healthz" >"$work/www/healthz"
token=$(cat "$work/data/token")
auth="Authorization: Bearer $token"
repos_url="http://127.0.0.1:$zerva_port/api/v1/w/local/repos"
curl -fsS -H "$auth" -d '{"name":"bench"}' "$repos_url" >/dev/null
curl -fsS -H "$auth" "$repos_url" >"$work/www/repos"
signed_url="http://127.0.0.1:$zerva_port/api/v1/w/local/repos/No_Name/log"
curl -sS -H "$auth" "$signed_url" >"$work/www/signed"
start_nginx_static "$work" || exit 1

# The list's statement as the route sends it, for pgbench; the server's database and role.
pgsock=$work/data/run
[ -S "$pgsock/.s.PGSQL.5432" ] || { echo "hosted_bench: no database socket in $pgsock" >&2; exit 1; }
printf 'SELECT r.name, f.target, r.updated_at FROM repos r\n\t\tLEFT JOIN refs f ON f.repo_id = r.id AND f.name = :ref\n\t\tWHERE r.workspace = :workspace ORDER BY r.name;\n' >"$work/list.sql"
list_statement() { # clients
  local jobs=$((threads < $1 ? threads : $1))
  PGPASSFILE=$work/data/pgpass "$pgbench" -n -M prepared -c "$1" -j "$jobs" -T "$seconds" \
    -D workspace=local -D ref=main -f "$work/list.sql" -h "$pgsock" -p 5432 -U zerva zerva
}
pool_conns=$(nproc)
[ "$pool_conns" -ge 4 ] || pool_conns=4

sleep 1
idle_kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$zerva_pid/status")

load() { wrk -t"$threads" -c"$connections" -d"${seconds}s" "$@"; }
tps() { awk '/^tps = / { print $3; exit }'; }
load "http://127.0.0.1:$zerva_port/healthz" >/dev/null # warm-up, every side
load "http://127.0.0.1:$nginx_port/healthz" >/dev/null
load -H "$auth" "$repos_url" >/dev/null
list_statement "$connections" >/dev/null

# One file of rates per measurement, a line per run.
mkdir -p "$work/rates"
measure() { # name, then the command whose output holds the rate, then the filter reading it
  local name=$1 filter=$2
  shift 2
  local out
  out=$("$@") || { echo "hosted_bench: $name failed:" >&2; echo "$out" >&2; exit 1; }
  "$filter" <<<"$out" >>"$work/rates/$name"
  printf '%s\n' "$out" >"$work/last-$name"
}
for run in $(seq "$runs"); do
  measure healthz rps load "http://127.0.0.1:$zerva_port/healthz"
  measure nginx_healthz rps load "http://127.0.0.1:$nginx_port/healthz"
  measure signed rps load -H "$auth" "$signed_url"
  measure nginx_signed rps load -H "$auth" "http://127.0.0.1:$nginx_port/signed"
  measure list rps load -H "$auth" "$repos_url"
  measure nginx_list rps load -H "$auth" "http://127.0.0.1:$nginx_port/repos"
  measure pgbench_list tps list_statement "$connections"
  measure pgbench_list_pool tps list_statement "$pool_conns"
  echo "hosted_bench: run $run of $runs done" >&2
done
loaded_kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$zerva_pid/status")

# "best median" of a measurement's rates.
best_median() {
  sort -g "$work/rates/$1" | awk '{ a[NR] = $1 } END {
    m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
    printf "%s %s\n", a[NR], m
  }'
}
row() { # label, ours, reference, target (empty: none)
  read -r ob om <<<"$(best_median "$2")"
  read -r rb rm <<<"$(best_median "$3")"
  awk -v l="$1" -v ob="$ob" -v om="$om" -v rb="$rb" -v rm="$rm" -v t="$4" 'BEGIN {
    printf "%-28s %9.0f / %-9.0f %9.0f / %-9.0f %5.2f / %-5.2f %s\n", l, ob, om, rb, rm, ob / rb, om / rm, t == "" ? "-" : ">= " t
  }'
}

echo "== last run: zerva /healthz"
cat "$work/last-healthz"
echo "== last run: nginx static file of $(wc -c <"$work/www/healthz") bytes"
cat "$work/last-nginx_healthz"
echo "== last run: zerva GET /api/v1/w/local/repos/No_Name/log with the token"
cat "$work/last-signed"
echo "== last run: nginx static file of $(wc -c <"$work/www/signed") bytes"
cat "$work/last-nginx_signed"
echo "== last run: zerva GET /api/v1/w/local/repos with the token"
cat "$work/last-list"
echo "== last run: nginx static file of $(wc -c <"$work/www/repos") bytes"
cat "$work/last-nginx_list"
echo "== last run: pgbench of the list's statement, $connections clients"
cat "$work/last-pgbench_list"
echo "== last run: pgbench of the list's statement, $pool_conns clients (the server's pool)"
cat "$work/last-pgbench_list_pool"
echo
printf 'machine: %d CPUs, load average %s; wrk -t%d -c%d -d%ds; pgbench -c%d and -c%d -T%d; %d runs\n' \
  "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)" "$threads" "$connections" "$seconds" "$connections" "$pool_conns" \
  "$seconds" "$runs"
printf '%-28s %-21s %-21s %-13s %s\n' "requests/s" "ours: best / median" "reference" "ratio" "target"
row "/healthz vs nginx" healthz nginx_healthz 0.6
row "signed-in JSON vs nginx" signed nginx_signed 0.5
row "repo list vs pgbench -c$connections" list pgbench_list 0.6
row "repo list vs pgbench -c$pool_conns" list pgbench_list_pool ""
row "repo list vs nginx" list nginx_list ""
awk -v idle="$idle_kib" -v loaded="$loaded_kib" 'BEGIN {
  printf "idle RSS: %.1f MiB (target < 30 MiB); after the load %.1f MiB\n", idle / 1024, loaded / 1024
}'
