#!/usr/bin/env bash
# Whole-program benchmark of `zerva serve --hosted`: requests per second under wrk of
# /healthz, of an authenticated small JSON answer that needs no database work (the
# answer to a repo segment that is no repo name, after signing in with the shared token)
# and of the repo list (one query), each next to nginx serving a static file of the same size on the same machine
# in the same run (target: at least half of nginx), and the server's resident memory when
# idle (target: below 30 MiB). The server runs through scripts/run on a throwaway data folder.
#
# Needs wrk and nginx (apt-get install wrk nginx-light; not part of scripts/setup).
#   BENCH_SECONDS (default 10), BENCH_CONNECTIONS (default 64), BENCH_THREADS (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "hosted_bench: $tool is missing (apt-get install wrk nginx-light)" >&2; exit 1; }
done

seconds=${BENCH_SECONDS:-10}
connections=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-4}

work=$(mktemp -d /tmp/zerva-bench.XXXXXX)
chmod 711 "$work" # the cluster's postgres user passes through when run as root
run_pid=""
nginx_pid=""
cleanup() {
  [ -n "$run_pid" ] && kill -TERM "$run_pid" 2>/dev/null && wait "$run_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
listening_port() { # pid: the port its listening TCP socket got, once it has one
  ss -Hltnp 2>/dev/null | awk -v p="pid=$1," 'index($0, p) { n = split($4, a, ":"); print a[n]; exit }'
}
wait_for() { # url pid
  for _ in $(seq 600); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
rps() { awk '/^Requests\/sec:/ { print $2 }'; }

# The hosted server, on a cluster and data folder of its own, on a port the system picks.
ZERVA_DATA=$work/data ZERVA_LISTEN=127.0.0.1:0 setsid scripts/run >"$work/run.log" 2>&1 </dev/null &
run_pid=$!
zerva_pid=""
zerva_port=""
for _ in $(seq 1200); do
  [ -n "$zerva_pid" ] || zerva_pid=$(pgrep -P "$run_pid" -x zerva || true)
  [ -n "$zerva_pid" ] && zerva_port=$(listening_port "$zerva_pid")
  [ -n "$zerva_port" ] && break
  kill -0 "$run_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$zerva_port" ] || { cat "$work/run.log" >&2; exit 1; }
wait_for "http://127.0.0.1:$zerva_port/healthz" "$run_pid" || { cat "$work/run.log" >&2; exit 1; }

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
# nginx cannot report a port the system picked: it takes one that was free a moment ago,
# and another when some other process took that one first.
start_nginx() { # port
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  default_type text/plain;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$1;
    root $work/www;
  }
}
EOF
  : >"$work/nginx/error.log"
  nginx -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  nginx_pid=$!
  wait_for "http://127.0.0.1:$1/healthz" "$nginx_pid" && return 0
  kill -QUIT "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
  return 1
}
for attempt in 1 2 3 4 5; do
  nginx_port=$(free_port)
  start_nginx "$nginx_port" && break
  grep -q "Address already in use" "$work/nginx/error.log" && [ "$attempt" -lt 5 ] || { cat "$work/nginx/error.log" >&2; exit 1; }
done

sleep 1
idle_kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$zerva_pid/status")

load() { wrk -t"$threads" -c"$connections" -d"${seconds}s" "$@"; }
load "http://127.0.0.1:$zerva_port/healthz" >/dev/null # warm-up, both sides
load "http://127.0.0.1:$nginx_port/healthz" >/dev/null
zerva_out=$(load "http://127.0.0.1:$zerva_port/healthz")
nginx_out=$(load "http://127.0.0.1:$nginx_port/healthz")
signed_out=$(load -H "$auth" "$signed_url")
nginx_signed_out=$(load -H "$auth" "http://127.0.0.1:$nginx_port/signed")
api_out=$(load -H "$auth" "$repos_url")
nginx_api_out=$(load -H "$auth" "http://127.0.0.1:$nginx_port/repos")
zerva_rps=$(rps <<<"$zerva_out")
nginx_rps=$(rps <<<"$nginx_out")
signed_rps=$(rps <<<"$signed_out")
nginx_signed_rps=$(rps <<<"$nginx_signed_out")
api_rps=$(rps <<<"$api_out")
nginx_api_rps=$(rps <<<"$nginx_api_out")
loaded_kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$zerva_pid/status")

echo "== zerva /healthz"
echo "$zerva_out"
echo "== nginx static file of $(wc -c <"$work/www/healthz") bytes"
echo "$nginx_out"
echo "== zerva GET /api/v1/w/local/repos/No_Name/log with the token"
echo "$signed_out"
echo "== nginx static file of $(wc -c <"$work/www/signed") bytes"
echo "$nginx_signed_out"
echo "== zerva GET /api/v1/w/local/repos with the token"
echo "$api_out"
echo "== nginx static file of $(wc -c <"$work/www/repos") bytes"
echo "$nginx_api_out"
echo
awk -v z="$zerva_rps" -v n="$nginx_rps" -v g="$signed_rps" -v ng="$nginx_signed_rps" -v a="$api_rps" -v na="$nginx_api_rps" -v idle="$idle_kib" -v loaded="$loaded_kib" -v cpus="$(nproc)" \
  -v c="$connections" -v t="$threads" -v s="$seconds" 'BEGIN {
  printf "machine: %d CPUs; wrk -t%d -c%d -d%ds\n", cpus, t, c, s
  printf "zerva /healthz:  %.0f requests/s\n", z
  printf "nginx static:    %.0f requests/s\n", n
  printf "ratio:           %.0f%% of nginx (target >= 50%%)\n", 100 * z / n
  printf "zerva signed-in JSON answer: %.0f requests/s\n", g
  printf "nginx static:    %.0f requests/s\n", ng
  printf "ratio:           %.0f%% of nginx (target >= 50%%)\n", 100 * g / ng
  printf "zerva repo list: %.0f requests/s (one database query each)\n", a
  printf "nginx static:    %.0f requests/s\n", na
  printf "ratio:           %.0f%% of nginx\n", 100 * a / na
  printf "idle RSS:        %.1f MiB (target < 30 MiB); after the load %.1f MiB\n", idle / 1024, loaded / 1024
}'
