# Sourced by the whole-program benchmarks: the tools they need, finding ports, starting
# the hosted server through scripts/run on a throwaway data folder, and running their
# Python beside bench/hosted_api.py.

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# need_tools NAME HINT TOOL...: ends the benchmark NAME, saying "NAME: TOOL is missing"
# (and " (HINT)" unless HINT is empty), at the first TOOL that is not on the PATH.
need_tools() {
  local name=$1 hint=$2 tool
  shift 2
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is missing${hint:+ ($hint)}" >&2; exit 1; }
  done
}
# need_pgbench NAME: sets pgbin to PostgreSQL 15's programs, and ends the benchmark NAME
# when pgbench is not among them.
need_pgbench() {
  pgbin=/usr/lib/postgresql/15/bin
  [ -x "$pgbin/pgbench" ] || { echo "$1: $pgbin/pgbench is missing (apt-get install postgresql-15)" >&2; exit 1; }
}

# bench_python SCRIPT [ARGUMENT...]: python3 with bench/ on its module path, so that the
# scripts a benchmark writes import hosted_api.
bench_python() { PYTHONPATH=$bench_dir${PYTHONPATH:+:$PYTHONPATH} python3 "$@"; }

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

descendants() { # pid: its children, theirs, and so on
  local child
  for child in $(pgrep -P "$1"); do
    echo "$child"
    descendants "$child"
  done
}

# bench_work NAME [VARIABLE:SIGNAL...]: the benchmark's throwaway folder, /tmp/NAME.* in
# $work, and a cleanup on any exit: each process whose pid the named variable holds is
# stopped with its signal and waited for, in the order given, then the server that
# start_hosted started ($run_pid), and the folder goes. The variables start empty.
bench_work() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  chmod 711 "$work" # the cluster's postgres user passes through when run as root
  shift
  bench_stops=("$@" run_pid:TERM)
  local stop
  for stop in "${bench_stops[@]}"; do printf -v "${stop%%:*}" '%s' ''; done
  trap bench_cleanup EXIT
  trap "exit 143" TERM INT # so that the cleanup runs then too
}
bench_cleanup() {
  # Every step runs, whatever the one before it returned (the server ends with the
  # status of the signal that stopped it).
  set +e
  local stop name
  for stop in "${bench_stops[@]}"; do
    name=${stop%%:*}
    if [ -n "${!name}" ]; then kill -"${stop#*:}" "${!name}" 2>/dev/null; wait "${!name}" 2>/dev/null; fi
  done
  rm -rf "$work"
}

# start_hosted WORK [ARGUMENT...]: the hosted server (scripts/run with the arguments) on
# a cluster and data folder of its own under WORK, on a port the system picks; sets
# run_pid (scripts/run), zerva_pid, zerva_port and base, and returns once /healthz
# answers. The server is the process under the run that listens: a program given as
# ZERVA_PROGRAM may be a wrapper that starts it (under a heap profiler, say). On failure
# the run's log goes to stderr.
start_hosted() {
  local work=$1 pid
  shift
  ZERVA_DATA=$work/data ZERVA_LISTEN=127.0.0.1:0 setsid scripts/run "$@" >"$work/run.log" 2>&1 </dev/null &
  run_pid=$!
  zerva_pid=""
  zerva_port=""
  for _ in $(seq 1200); do
    for pid in $(descendants "$run_pid"); do
      zerva_port=$(listening_port "$pid")
      if [ -n "$zerva_port" ]; then zerva_pid=$pid; break; fi
    done
    [ -n "$zerva_port" ] && break
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$zerva_port" ] || { cat "$work/run.log" >&2; return 1; }
  base=http://127.0.0.1:$zerva_port
  wait_for "$base/healthz" "$run_pid" || { cat "$work/run.log" >&2; return 1; }
}

# start_nginx_static WORK: nginx serving the files of WORK/www on loopback; sets nginx_pid
# and nginx_port and returns once WORK/www/healthz answers. nginx cannot report a port the
# system picked: it takes one that was free a moment ago, and another when some other
# process took that one first.
start_nginx_static() {
  local work=$1 attempt
  mkdir -p "$work/nginx"
  for attempt in 1 2 3 4 5; do
    nginx_port=$(free_port)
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
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
EOF
    : >"$work/nginx/error.log"
    nginx -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" </dev/null >/dev/null 2>&1 &
    nginx_pid=$!
    wait_for "http://127.0.0.1:$nginx_port/healthz" "$nginx_pid" && return 0
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
    grep -q "Address already in use" "$work/nginx/error.log" && [ "$attempt" -lt 5 ] || { cat "$work/nginx/error.log" >&2; return 1; }
  done
}
