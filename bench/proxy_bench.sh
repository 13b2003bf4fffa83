#!/usr/bin/env bash
# Whole-program benchmark of the caching git proxy (`zerva serve`) in front of a
# loopback git host (lighttpd running git http-backend as CGI, like the tests' rig),
# each figure beside a reference measured in the same run:
#   - a cold clone of a repository of 10,000 files through the proxy (upstream
#     passthrough) beside a clone straight from the host (target: at most 1.2x);
#   - a warm clone of it through the proxy (served by the local mirror) beside a clone
#     straight from the host (target: at most 1.1x), with the pack bytes the host sent
#     for the warm clone (target: none: the host's log shows no upload-pack POST);
#   - 50 concurrent warm clones: their total time, beside 50 concurrent clones straight
#     from the host, and the proxy's peak resident memory.
# Each measurement runs BENCH_RUNS times (default 5), the two sides one right after the
# other; reported are the min and the median of each side and their ratios.
# Needs lighttpd, git, curl and python3. Build first (ninja -C build).
#   BENCH_RUNS (default 5), BENCH_FILES (default 10000), BENCH_CONCURRENT (default 50)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/git_backend.sh
repo=$PWD
zerva=${ZERVA_EXE:-$repo/build/app/zerva}
[ -x "$zerva" ] || { echo "proxy_bench: $zerva is missing (build first)" >&2; exit 1; }
lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)
[ -x "$lighttpd" ] || { echo "proxy_bench: lighttpd is missing" >&2; exit 1; }

runs=${BENCH_RUNS:-5}
files=${BENCH_FILES:-10000}
concurrent=${BENCH_CONCURRENT:-50}

work=$(mktemp -d /tmp/zerva-proxy-bench.XXXXXX)
lighttpd_pid=""
proxy_pid=""
cleanup() {
  set +e
  if [ -n "$proxy_pid" ]; then kill -TERM "$proxy_pid" 2>/dev/null; wait "$proxy_pid" 2>/dev/null; fi
  if [ -n "$lighttpd_pid" ]; then kill -TERM "$lighttpd_pid" 2>/dev/null; wait "$lighttpd_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 143" TERM INT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
export HOME=$work/home GIT_CONFIG_NOSYSTEM=1 GIT_TERMINAL_PROMPT=0
mkdir -p "$HOME" "$work/repos/bench" "$work/www" "$work/tmp"
git() { command git -c credential.helper= -c protocol.version=2 "$@"; }

# The repository: $files small files in 100 folders, one commit.
seed=$work/seed
git init -q -b main "$seed"
python3 - "$seed" "$files" <<'EOF'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "d%02d" % (i % 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.txt" % i), "w") as f:
        f.write("file %d\n" % i + "line of text %d\n" % (i * 7) * (1 + i % 20))
EOF
git -C "$seed" add -A
git -C "$seed" -c user.name=b -c user.email=b@example.invalid commit -q -m files
git clone -q --bare "$seed" "$work/repos/bench/files.git"

start_git_backend "$work" "$work/requests.log"
upstream=$git_backend_url
for _ in $(seq 100); do curl -fs -o /dev/null "$upstream/bench/files.git/info/refs?service=git-upload-pack" && break; sleep 0.05; done

proxy_port=$(free_port)
start_proxy() { # cache folder
  "$zerva" serve --listen "127.0.0.1:$proxy_port" --cache-dir "$1" --upstream "up=$upstream" 2> "$work/proxy.err" &
  proxy_pid=$!
  for _ in $(seq 200); do curl -fs -o /dev/null "http://127.0.0.1:$proxy_port/healthz" && return; sleep 0.05; done
  echo "proxy_bench: the proxy did not start" >&2; cat "$work/proxy.err" >&2; exit 1
}
stop_proxy() { kill -TERM "$proxy_pid"; wait "$proxy_pid" || true; proxy_pid=""; }
metric() { curl -fs "http://127.0.0.1:$proxy_port/metrics" | awk -v n="$1" '$1 == n { print $2 }'; }
direct=$upstream/bench/files.git
proxied=http://127.0.0.1:$proxy_port/up/bench/files.git
clone_time() { # url: seconds of one clone
  local dest=$work/clones/$RANDOM$RANDOM t0
  t0=$(now); git clone -q "$1" "$dest"; local t1; t1=$(now)
  rm -rf "$dest"; python3 -c "print($t1 - $t0)"
}
clones_time() { # url count: seconds of count concurrent clones
  local t0 i; t0=$(now)
  for i in $(seq "$2"); do git clone -q "$1" "$work/clones/c$i" & done
  wait; local t1; t1=$(now)
  rm -rf "$work/clones"/c*; python3 -c "print($t1 - $t0)"
}
mkdir -p "$work/clones"

cold_p=() cold_d=() warm_p=() warm_d=() many_p=() many_d=() upstream_posts=() peak_kb=0
for run in $(seq "$runs"); do
  # Cold: a fresh cache, so the proxy passes the clone through; then wait for the mirror.
  start_proxy "$work/cache-$run"
  cold_d+=("$(clone_time "$direct")")
  cold_p+=("$(clone_time "$proxied")")
  for _ in $(seq 600); do [ "$(metric zerva_warms_total)" = 1 ] && break; sleep 0.05; done
  # Warm: served by the mirror; the host must see no upload-pack POST for it.
  before=$(grep -c 'POST /bench/files.git/git-upload-pack' "$work/requests.log" || true)
  warm_d+=("$(clone_time "$direct")")
  mid=$(grep -c 'POST /bench/files.git/git-upload-pack' "$work/requests.log" || true)
  warm_p+=("$(clone_time "$proxied")")
  after=$(grep -c 'POST /bench/files.git/git-upload-pack' "$work/requests.log" || true)
  upstream_posts+=("$((after - mid))")
  : "$before"
  many_d+=("$(clones_time "$direct" "$concurrent")")
  many_p+=("$(clones_time "$proxied" "$concurrent")")
  kb=$(awk '/VmHWM/ { print $2 }' "/proc/$proxy_pid/status")
  [ "$kb" -gt "$peak_kb" ] && peak_kb=$kb
  stop_proxy
  rm -rf "$work/cache-$run"
done

python3 - "$runs" "${cold_p[*]}" "${cold_d[*]}" "${warm_p[*]}" "${warm_d[*]}" "${many_p[*]}" "${many_d[*]}" \
  "${upstream_posts[*]}" "$peak_kb" "$files" "$concurrent" <<'EOF'
import statistics, sys
runs = int(sys.argv[1])
side = lambda s: [float(x) for x in s.split()]
cp, cd, wp, wd, mp, md = (side(a) for a in sys.argv[2:8])
posts = [int(x) for x in sys.argv[8].split()]
peak, files, conc = int(sys.argv[9]), sys.argv[10], sys.argv[11]
def line(name, ours, ref, target):
    omin, omed, rmin, rmed = min(ours), statistics.median(ours), min(ref), statistics.median(ref)
    print(f"{name:28s} proxy min {omin*1000:8.1f} ms  median {omed*1000:8.1f} ms | direct min {rmin*1000:8.1f} ms"
          f"  median {rmed*1000:8.1f} ms | ratio min {omin/rmin:5.2f}  median {omed/rmed:5.2f}"
          + (f"  (target <= {target})" if target else ""))
print(f"{runs} runs, {files} files, {conc} concurrent clones")
line("cold clone", cp, cd, 1.2)
line("warm clone", wp, wd, 1.1)
line(f"{conc} concurrent warm clones", mp, md, None)
print(f"upload-pack POSTs at the host during the warm clones: {posts} (target: all 0)")
print(f"proxy peak resident memory: {peak/1024:.1f} MiB")
EOF
