#!/usr/bin/env bash
# Whole-program measure of what the git bridge keeps in memory across repos: R repos of F
# small blobs each are made through the API, then each is exported (`git ls-remote`,
# whose advertisement brings its mirror up to date), and the hosted server's resident
# memory (VmRSS, and its peak VmHWM, from /proc) is printed at the start, after the repos
# were made, at a start on the same data, and after every export from there. Target: with the default blob memo budget, 12 repos
# of 20,000 blobs take the server at most 48 MiB above its start.
#
# The server runs through scripts/run on a throwaway data folder with its own cluster;
# ZERVA_PROGRAM picks the program, as for scripts/run; further arguments go to
# `zerva serve --hosted` (--git-memo-mb=1024, say, to see the memos without a budget).
#   BENCH_REPOS (default 12), BENCH_FILES (default 20000)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/hosted_server.sh

need_tools git_memo_bench "" git curl python3

repos=${BENCH_REPOS:-12}
files=${BENCH_FILES:-20000}

bench_work zerva-memo-bench

start_hosted "$work" "$@" || exit 1
token=$(cat "$work/data/token")
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null HOME=$work

kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$zerva_pid/status"; }
mib() { awk -v a="$1" -v b="${2:-0}" 'BEGIN { printf "%.1f", (a - b) / 1024 }'; }
start_rss=$(kib VmRSS)
report() { # what
  local rss hwm
  rss=$(kib VmRSS)
  hwm=$(kib VmHWM)
  echo "git_memo_bench: $1: VmRSS $(mib "$rss") MiB ($(mib "$rss" "$start_rss") above the start), VmHWM $(mib "$hwm") MiB ($(mib "$hwm" "$start_rss") above)"
}
report "start"

# Each repo: commits that each give all of its 5000 files (a tree's most) new contents of
# its own, until it has F blobs.
cat >"$work/make.py" <<'EOF'
import base64, sys
from hosted_api import Api

port, token, repo, nfiles = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
api = Api(port, token, "make.py")

api.post("/api/v1/w/local/repos", {"name": repo})
head = None
for start in range(0, nfiles, 5000): # a tree holds at most 5000 files: each commit changes them all
    changes = [{"path": "src/m%d/f%d.txt" % (i // 100, i % 100),
                "content_base64": base64.b64encode(("%s blob %d\n" % (repo, start + i)).encode()).decode()}
               for i in range(min(5000, nfiles - start))]
    head = api.post("/api/v1/w/local/repos/%s/commit" % repo,
                    {"ref": "main", "base": head, "message": "blobs from %d" % start, "changes": changes})["changeset"]["id"]
EOF

for r in $(seq "$repos"); do bench_python "$work/make.py" "$zerva_port" "$token" "r$r" "$files"; done
report "$repos repos of $files blobs made"
# Started again on the same data, so that what the exports take is measured from a start
# and not mixed with what making the repos through the API left.
kill -TERM "$run_pid"
wait "$run_pid" || true
run_pid=""
start_hosted "$work" "$@" || exit 1
start_rss=$(kib VmRSS)
report "started again"
for r in $(seq "$repos"); do
  git ls-remote "http://git:$token@127.0.0.1:$zerva_port/git/local/r$r.git" >/dev/null 2>"$work/ls.err" ||
    { cat "$work/ls.err" >&2; exit 1; }
  report "repo $r exported"
done
