#!/usr/bin/env bash
# Whole-program benchmark of warm git clones of hosted repos whose history keeps growing,
# beside `git http-backend` (lighttpd running it as CGI on loopback, like the tests' rig)
# serving the same commits after `git gc`:
#   - a repo of a 2,000-file tree and 2,000 one-file API commits, then the same repo
#     after 4,000 more (6,000 in all);
#   - a repo of the same tree and 2,000 pushes of one one-file commit each.
# Each repo is brought up to date by one clone first (the export, for the API commits),
# and the benchmark waits until the mirror's upkeep after it has ended. Then each run
# clones from both sides, with and without checkout, one right after the other; reported
# are the min and the median of each side and their ratio. Targets: at most 1.2x, and
# the ratio at 6,000 commits not above the one at 2,000.
#
# The server runs through scripts/run on a throwaway data folder with its own cluster;
# ZERVA_PROGRAM picks the program, as for scripts/run. Needs lighttpd, git, curl, python3.
#   BENCH_RUNS (default 5), BENCH_FILES (default 2000), BENCH_COMMITS (default
#   "2000 6000"; set and empty, the API repo is left out), BENCH_PUSHES (default 2000;
#   0 leaves the pushed repo out)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/hosted_server.sh
. bench/git_backend.sh

need_tools upkeep_bench "" git curl python3 flock
lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)
[ -x "$lighttpd" ] || { echo "upkeep_bench: lighttpd is missing" >&2; exit 1; }

runs=${BENCH_RUNS:-5}
files=${BENCH_FILES:-2000}
commits=${BENCH_COMMITS-2000 6000}
pushes=${BENCH_PUSHES:-2000}

bench_work zerva-upkeep-bench lighttpd_pid:TERM

echo "upkeep_bench: load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
start_hosted "$work" || exit 1
token=$(cat "$work/data/token")
mirrors=$work/data/objects/git/local

export HOME=$work/home GIT_CONFIG_NOSYSTEM=1 GIT_TERMINAL_PROMPT=0
unset GIT_CONFIG_GLOBAL
mkdir -p "$HOME" "$work/repos" "$work/www" "$work/tmp" "$work/figures"
git() { command git -c credential.helper= -c protocol.version=2 "$@"; }
git config --global user.name Bench
git config --global user.email bench@example.com

# The peer: git http-backend under lighttpd, serving $work/repos.
start_git_backend "$work"
peer=$git_backend_url
zerva_url=http://git:$token@127.0.0.1:$zerva_port/git/local

# API commits: a base of F files (in folders of 100), then one-file commits N0+1..N1,
# each changing file (n * 7) mod F; and the fast-import stream of the same commits.
cat >"$work/commits.py" <<'EOF'
import sys
from hosted_api import Api, commit_changes, make_base

port, token, repo, nfiles, first, last = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
api = Api(port, token, "commits.py")
if first == 0:
    head = make_base(api, repo, nfiles)
else:
    head = api.call("GET", "/api/v1/w/local/repos/%s/log?limit=1" % repo)["changesets"][0]["id"]
commit_changes(api, repo, nfiles, head, first + 1, last)
EOF

now() { date +%s.%N; }
# Waits until the mirror's upkeep has ended: its lock free and few loose objects left.
wait_upkeep() { # mirror
  local loose
  for _ in $(seq 1200); do
    loose=$(command git --git-dir "$1" count-objects | cut -d' ' -f1)
    if [ "$loose" -lt 100 ] && flock -n "$1/zerva-upkeep.lock" true 2>/dev/null; then return 0; fi
    sleep 0.5
  done
  echo "upkeep_bench: the upkeep of $1 did not end" >&2
  return 1
}
clone_time() { # url label
  local dest t0 t1
  dest=$work/clone
  rm -rf "$dest"
  t0=$(now)
  git clone -q $2 "$1" "$dest" 2>"$work/clone.err" || { cat "$work/clone.err" >&2; exit 1; }
  t1=$(now)
  rm -rf "$dest"
  echo "$t1 - $t0" | bc -l
}
low_median() {
  sort -g "$1" | awk '{ a[NR] = $1 } END { m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "%.3f %.3f", a[1], m }'
}
# Measures the warm clones of one shape: zerva's repo beside the peer's, interleaved.
measure() { # shape repo peer_repo
  local run
  # The first clone brings the mirror up to date; its upkeep runs after its answer.
  clone_time "$zerva_url/$2.git" "--no-checkout" >/dev/null
  wait_upkeep "$mirrors/$2.git"
  clone_time "$peer/$3.git" "--no-checkout" >/dev/null
  for run in $(seq "$runs"); do
    clone_time "$zerva_url/$2.git" "--no-checkout" >>"$work/figures/$1-bare-zerva"
    clone_time "$peer/$3.git" "--no-checkout" >>"$work/figures/$1-bare-peer"
    clone_time "$zerva_url/$2.git" "" >>"$work/figures/$1-checkout-zerva"
    clone_time "$peer/$3.git" "" >>"$work/figures/$1-checkout-peer"
  done
  echo "upkeep_bench: $1 measured; mirror: $(command git --git-dir "$mirrors/$2.git" count-objects -v | tr '\n' ' ')" >&2
}
# The peer's copy of a zerva repo: its commits fetched from zerva, then git gc.
peer_copy() { # repo peer_repo
  rm -rf "$work/repos/$2.git"
  git init -q --bare "$work/repos/$2.git"
  git --git-dir "$work/repos/$2.git" fetch -q "$zerva_url/$1.git" "+refs/heads/*:refs/heads/*"
  git --git-dir "$work/repos/$2.git" symbolic-ref HEAD refs/heads/main
  git --git-dir "$work/repos/$2.git" gc -q
}

shapes=()
done_commits=0
for n in $commits; do
  t0=$(now)
  bench_python "$work/commits.py" "$zerva_port" "$token" api "$files" "$done_commits" "$n"
  echo "upkeep_bench: $((n - done_commits)) API commits in $(echo "$(now) - $t0" | bc -l | cut -c1-6) s" >&2
  done_commits=$n
  t0=$(now)
  clone_time "$zerva_url/api.git" "--no-checkout" >/dev/null
  echo "upkeep_bench: the first clone after them (the export) took $(echo "$(now) - $t0" | bc -l | cut -c1-6) s" >&2
  t0=$(now)
  wait_upkeep "$mirrors/api.git"
  echo "upkeep_bench: the upkeep after it ended $(echo "$(now) - $t0" | bc -l | cut -c1-6) s later" >&2
  grep '"git upkeep' "$work/run.log" | tail -n 2 >&2 || true
  peer_copy api "api-$n"
  measure "api-$n" api "api-$n"
  shapes+=("api-$n")
done

if [ "$pushes" -gt 0 ]; then
  bench_python "$work/commits.py" "$zerva_port" "$token" pushed "$files" 0 0
  pusher=$work/pusher
  git clone -q "$zerva_url/pushed.git" "$pusher"
  t0=$(now)
  for n in $(seq "$pushes"); do
    i=$(((n * 7) % files))
    printf 'file %d version %d\n' "$i" "$n" >"$pusher/src/m$((i / 100))/f$((i % 100)).txt"
    git -C "$pusher" commit -q -a -m "push $n"
    git -C "$pusher" push -q origin main 2>"$work/push.err" || { cat "$work/push.err" >&2; exit 1; }
  done
  echo "upkeep_bench: $pushes pushes in $(echo "$(now) - $t0" | bc -l | cut -c1-6) s" >&2
  wait_upkeep "$mirrors/pushed.git"
  grep -c '"git upkeep"' "$work/run.log" | sed 's/^/upkeep_bench: upkeep runs so far: /' >&2 || true
  peer_copy pushed "pushed-$pushes"
  measure "pushed-$pushes" pushed "pushed-$pushes"
  shapes+=("pushed-$pushes")
fi

printf '%-14s %-9s %17s %17s %15s %s\n' "repo" "clone" "zerva s low/med" "git s low/med" "ratio low/med" "target"
for shape in "${shapes[@]}"; do
  for kind in bare checkout; do
    read -r zl zm <<<"$(low_median "$work/figures/$shape-$kind-zerva")"
    read -r pl pm <<<"$(low_median "$work/figures/$shape-$kind-peer")"
    awk -v s="$shape" -v k="$kind" -v zl="$zl" -v zm="$zm" -v pl="$pl" -v pm="$pm" 'BEGIN {
      printf "%-14s %-9s %8.3f / %-6.3f %8.3f / %-6.3f %6.2f / %-6.2f <= 1.2\n", s, k, zl, zm, pl, pm, zl / pl, zm / pm
    }'
  done
done
echo "upkeep_bench: load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
