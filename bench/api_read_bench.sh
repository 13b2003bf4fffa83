#!/usr/bin/env bash
# Whole-program benchmark of the hosted API's reads at 1 and at 16 clients, each beside a
# reference measured right before it, on the same machine, in the same run:
#   - the repo list (GET /api/v1/w/local/repos, one statement) beside pgbench running that
#     statement with the same parameters on the server's own database (prepared protocol);
#   - a log page (GET .../repos/bench/log, of a repo with a short history) beside pgbench
#     running the one statement the route runs for it: the repo's lookup, its main ref and
#     the history walk of the page, joined;
#   - /healthz beside nginx serving a static file of the same bytes.
# Targets: the list and the log page at least 0.6 of pgbench with 1 client, and with 16
# at least 0.6 of pgbench at the server's pool size; /healthz at least 0.9 of nginx; the
# server's own processor time per list request at most 3 times its time per /healthz. Our clients are wrk's keep-alive connections
# (threads: the smaller of 4 and the clients), pgbench's as many clients with as many
# threads. Each pair is measured BENCH_RUNS times, ours and the reference one after the
# other, so that both see the same load from whatever else runs on the machine; reported
# are both sides' rates (best and median) and the ratio of each run's pair (lowest and
# median), the server's context switches per request, and the processor time per request
# of the server and of the cluster's processes (for pgbench: the cluster's per
# transaction), medians of the runs. The server runs through scripts/run on a throwaway
# data folder, with its own cluster; ZERVA_PROGRAM picks the program, as for scripts/run.
#
# What bounds the ratio on one machine: a request costs the processors what the query
# costs and what the HTTP frame costs besides. With pgbench's rate P and nginx's N (the
# medians at the same clients), the best rate any server on the machine could reach is
# 1 / (1/P + 1/N), a ratio of 1 / (1 + P/N); that bound is printed beside each database
# row's target.
#
# Our requests share the server's pool of database connections, which at most clients
# is smaller than pgbench's one connection per client: where the clients outnumber the
# pool, pgbench is also run with as many clients as the pool has connections (counted
# on the server after the warm-up), and our rate is set beside that too.
#
# Needs wrk, nginx and pgbench (apt-get install wrk nginx-light; pgbench comes with
# postgresql-15; not part of scripts/setup).
#   BENCH_RUNS (default 5), BENCH_SECONDS (default 4), BENCH_CLIENTS (default "1 16")
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/hosted_server.sh

need_tools api_read_bench "apt-get install wrk nginx-light" wrk nginx curl
need_pgbench api_read_bench

runs=${BENCH_RUNS:-5}
seconds=${BENCH_SECONDS:-4}
clients_list=${BENCH_CLIENTS:-1 16}

bench_work zerva-read-bench nginx_pid:QUIT

start_hosted "$work" || exit 1
zerva=$(readlink -f "/proc/$zerva_pid/exe")

# A repo with a short history: ten changesets, each adding a file.
token=$(cat "$work/data/token")
auth="Authorization: Bearer $token"
repos_url=$base/api/v1/w/local/repos
log_url=$repos_url/bench/log
curl -fsS -H "$auth" -d '{"name":"bench"}' "$repos_url" >/dev/null
(
  cd "$work"
  export ZERVA_URL=$base ZERVA_TOKEN=$token HOME=$work
  "$zerva" clone local/bench >/dev/null
  cd bench
  for i in $(seq 10); do
    printf 'line %d\n' "$i" >"file-$i.txt"
    "$zerva" commit -m "Change $i" >/dev/null
  done
)
curl -fsS -H "$auth" "$log_url" | grep -q '"Change 10"' || { echo "api_read_bench: the log page lacks the history" >&2; exit 1; }

# nginx with a static file holding the same bytes as the health answer.
mkdir -p "$work/www" "$work/nginx"
curl -fsS "$base/healthz" >"$work/www/healthz"
start_nginx_static "$work" || exit 1

# The statements as the routes send them (store/repos.cpp, store/queries.cpp,
# store/history.cpp), with the route's parameters.
pgsock=$work/data/run
psql() { PGPASSFILE=$work/data/pgpass "$pgbin/psql" -h "$pgsock" -p 5432 -U zerva -XAt zerva "$@"; }
repo_id=$(psql -c "SELECT id FROM repos WHERE workspace = 'local' AND name = 'bench'")
head=$(psql -c "SELECT target FROM refs WHERE repo_id = $repo_id AND name = 'main'")
[ -n "$repo_id" ] && [ -n "$head" ] || { echo "api_read_bench: no repo or head in the database" >&2; exit 1; }
printf 'SELECT r.name, f.target, r.updated_at FROM repos r\n\t\tLEFT JOIN refs f ON f.repo_id = r.id AND f.name = :ref\n\t\tWHERE r.workspace = :workspace ORDER BY r.name;\n' >"$work/list.sql"
# pgbench takes no empty value on its command line: the page's empty path is read once
# per client, before its first statement, and kept.
{
  printf '\\if :unset = 1\nSELECT %s AS path \\gset\n\\set unset 0\n\\endif\n' "''"
  printf 'SELECT r.id, r.workspace, r.name, r.created_by, r.created_at, f.target, h.id, h.parents, h.tree, h.author_id, h.author_name, h.message, h.at, h.added, h.modified, h.deleted FROM repos r LEFT JOIN refs f ON f.repo_id = r.id AND f.name = :ref LEFT JOIN LATERAL (SELECT * FROM history_walk_from(r.id, history_cut(r.id, f.target, 0), 0, 0, :path, :lim)) h ON f.target <> %s WHERE r.workspace = :workspace AND r.name = :repo ORDER BY h.seq DESC;\n' "''"
} >"$work/log.sql"
pgbench() { # clients script
  local jobs=$(($1 < 4 ? $1 : 4))
  PGPASSFILE=$work/data/pgpass "$pgbin/pgbench" -n -M prepared -c "$1" -j "$jobs" -T "$seconds" \
    -D workspace=local -D ref=main -D repo=bench -D repo_id="$repo_id" -D start="$head" -D bound=0 -D lim=51 -D unset=1 \
    -f "$2" -h "$pgsock" -p 5432 -U zerva zerva
}
load() { # clients, then wrk's arguments
  local jobs=$(($1 < 4 ? $1 : 4)) c=$1
  shift
  wrk -t"$jobs" -c"$c" -d"${seconds}s" "$@"
}
rps() { awk '/^Requests\/sec:/ { print $2 }'; }
tps() { awk '/^tps = / { print $3; exit }'; }

# The server's context switches (all its threads, voluntary or not) so far.
switches() { cat /proc/"$zerva_pid"/task/*/status | awk '/^(non)?voluntary_ctxt_switches:/ { n += $2 } END { print n }'; }

# Processor time so far, in clock ticks: the server's (all its threads), and the
# cluster's: its processes alive now and, through the postmaster's count of its children
# that have ended, pgbench's backends that are gone.
postmaster=$(head -1 "$work/data/postgres/postmaster.pid")
server_ticks() { cat /proc/"$zerva_pid"/stat | awk '{ print $14 + $15 }'; }
cluster_ticks() {
  { cat /proc/"$postmaster"/stat | awk '{ print $14 + $15 + $16 + $17 }'
    for p in $(pgrep -P "$postmaster"); do awk '{ print $14 + $15 }' /proc/"$p"/stat 2>/dev/null || true; done
  } | awk '{ n += $1 } END { print n }'
}
tick_us=$((1000000 / $(getconf CLK_TCK)))

mkdir -p "$work/rates" "$work/switches" "$work/cpu"
measure() { # name, filter, command...
  local name=$1 filter=$2
  shift 2
  local out before server0 cluster0
  before=$(switches)
  server0=$(server_ticks)
  cluster0=$(cluster_ticks)
  out=$("$@") || { echo "api_read_bench: $name failed:" >&2; echo "$out" >&2; exit 1; }
  local server1 cluster1
  server1=$(server_ticks)
  cluster1=$(cluster_ticks)
  if [ "$filter" = rps ]; then # ours: the server's switches and processor time per request
    awk -v b="$before" -v a="$(switches)" '/ requests in / { print (a - b) / $1 }' <<<"$out" >>"$work/switches/$name"
    awk -v s="$((server1 - server0))" -v c="$((cluster1 - cluster0))" -v t="$tick_us" \
      '/ requests in / { printf "%.0f %.0f\n", s * t / $1, c * t / $1 }' <<<"$out" >>"$work/cpu/$name"
  else # pgbench: the cluster's processor time per transaction
    awk -v c="$((cluster1 - cluster0))" -v t="$tick_us" \
      '/^number of transactions actually processed:/ { printf "- %.0f\n", c * t / $NF }' <<<"$out" >>"$work/cpu/$name"
  fi
  grep -q 'Non-2xx' <<<"$out" && { echo "api_read_bench: $name had failed requests:" >&2; echo "$out" >&2; exit 1; }
  local rate
  rate=$("$filter" <<<"$out")
  [ -n "$rate" ] || { echo "api_read_bench: $name gave no rate:" >&2; echo "$out" >&2; exit 1; }
  echo "$rate" >>"$work/rates/$name"
}
for c in $clients_list; do # warm-up
  load "$c" "$base/healthz" >/dev/null
  load "$c" -H "$auth" "$log_url" >/dev/null
  pgbench "$c" "$work/log.sql" >/dev/null
done
# The server's connections, all open once the warm-up's clients have shared them.
pool=$(psql -c "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' AND pid <> pg_backend_pid()")
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
for run in $(seq "$runs"); do
  for c in $clients_list; do
    measure "healthz-$c" rps load "$c" "$base/healthz"
    measure "nginx-$c" rps load "$c" "http://127.0.0.1:$nginx_port/healthz"
    measure "list-$c" rps load "$c" -H "$auth" "$repos_url"
    measure "pgbench_list-$c" tps pgbench "$c" "$work/list.sql"
    if [ "$c" -gt "$pool" ]; then measure "pgbench_list_pool-$c" tps pgbench "$pool" "$work/list.sql"; fi
    measure "log-$c" rps load "$c" -H "$auth" "$log_url"
    measure "pgbench_log-$c" tps pgbench "$c" "$work/log.sql"
    if [ "$c" -gt "$pool" ]; then measure "pgbench_log_pool-$c" tps pgbench "$pool" "$work/log.sql"; fi
  done
  echo "api_read_bench: run $run of $runs done" >&2
done

best_median() { # file: its best and median value
  sort -g "$1" | awk '{ a[NR] = $1 } END {
    m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
    printf "%s %s\n", a[NR], m
  }'
}
median_of() { # file, column: the median of that column
  awk -v c="$2" '{ print $c }' "$1" | sort -g | awk '{ a[NR] = $1 } END {
    if (NR == 0 || a[1] == "-") { print "-"; exit }
    printf "%.0f", NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}
# The best ratio to the reference `$1` that the processors allow beside nginx at the same
# clients: 1 / (1 + P/N) of the medians.
bound() { # reference, clients
  awk -v p="$(best_median "$work/rates/$1" | cut -d' ' -f2)" -v n="$(best_median "$work/rates/nginx-$2" | cut -d' ' -f2)" \
    'BEGIN { printf "%.2f", 1 / (1 + p / n) }'
}
row() { # label, ours, reference, target[, bound]
  read -r ob om <<<"$(best_median "$work/rates/$2")"
  read -r rb rm <<<"$(best_median "$work/rates/$3")"
  # The ratio of each run's pair, then the lowest and the median of those.
  paste "$work/rates/$2" "$work/rates/$3" | awk '{ print $1 / $2 }' | sort -g >"$work/ratios"
  read -r rmin rmed <<<"$(awk '{ a[NR] = $1 } END {
    m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
    printf "%s %s\n", a[1], m }' "$work/ratios")"
  local sw
  sw=$(sort -g "$work/switches/$2" | awk '{ a[NR] = $1 } END { printf "%.1f", NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }')
  local cpu
  if [[ $3 == nginx-* ]]; then cpu="$(median_of "$work/cpu/$2" 1)"
  else cpu="$(median_of "$work/cpu/$2" 1) + $(median_of "$work/cpu/$2" 2) / $(median_of "$work/cpu/$3" 2)"; fi
  awk -v l="$1" -v ob="$ob" -v om="$om" -v rb="$rb" -v rm="$rm" -v a="$rmin" -v b="$rmed" -v t="$4" -v bd="${5:--}" \
    -v sw="$sw" -v cpu="$cpu" 'BEGIN {
    printf "%-26s %9.0f / %-9.0f %9.0f / %-9.0f %5.2f / %-5.2f >= %-4s %-5s %-6s %s\n", l, ob, om, rb, rm, a, b, t, bd, sw, cpu
  }'
}

echo
printf 'machine: %d CPUs, load average %s at the start, %s at the end; %ds a measurement, %d runs; the server has %d database connections\n' \
  "$(nproc)" "$load_start" "$(cut -d' ' -f1-3 /proc/loadavg)" "$seconds" "$runs" "$pool"
printf '%-26s %-21s %-21s %-13s %-7s %-5s %-6s %s\n' "per second" "ours: best / median" "reference" "ratio: min / median" \
  "target" "bound" "sw/req" "µs/request: server + cluster / reference's cluster"
for c in $clients_list; do
  t_db=0.6
  row "/healthz vs nginx, c$c" "healthz-$c" "nginx-$c" 0.9
  row "repo list vs pgbench, c$c" "list-$c" "pgbench_list-$c" "$t_db" "$(bound "pgbench_list-$c" "$c")"
  if [ "$c" -gt "$pool" ]; then row "  vs pgbench at c$pool" "list-$c" "pgbench_list_pool-$c" "$t_db"; fi
  row "log page vs pgbench, c$c" "log-$c" "pgbench_log-$c" "$t_db" "$(bound "pgbench_log-$c" "$c")"
  if [ "$c" -gt "$pool" ]; then row "  vs pgbench at c$pool" "log-$c" "pgbench_log_pool-$c" "$t_db"; fi
done
# The server's own processor time per list request beside its time per /healthz: what
# the list costs the server beyond the HTTP frame, its own runs paired as above.
for c in $clients_list; do
  paste "$work/cpu/list-$c" "$work/cpu/healthz-$c" | awk '{ print $1 / $3 }' | sort -g >"$work/ratios"
  awk -v c="$c" -v l="$(median_of "$work/cpu/list-$c" 1)" -v h="$(median_of "$work/cpu/healthz-$c" 1)" '
    { a[NR] = $1 } END {
      m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
      printf "server µs/request, list / healthz, c%-3s %4.0f / %-4.0f ratio min / median %4.2f / %-4.2f <= 3\n", c, l, h, a[1], m
    }' "$work/ratios"
done
