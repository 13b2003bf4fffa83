#!/usr/bin/env bash
# Whole-program benchmark of the export of API changesets as git commits. Each repo is a
# base commit of F files made through the API and exported at once (a git advertisement
# of the repo, timed: the base's export, printed beside), then N commits of one changed
# file each. Measured is the first git request after the N commits (`git ls-remote`,
# whose advertisement brings the mirror up to date) less the same request again (the
# mirror then up to date), beside `git fast-import` writing the same commits onto the
# same base (its time for base and N commits less its time for the base alone): both
# sides write the N commits onto a base they already hold. With BENCH_FIRST=clone the
# first request is a bare `git clone` and the second a warm one: the export is then the
# difference of two clones, each of which packs what the mirror holds loose. The upkeep
# that a clone starts once its answer is out is waited for before the next request and
# before fast-import, which would otherwise share the cores with it. Targets: the export
# at most 2x fast-import; with 5000 files at most 1.5x the export with 10 files, for the
# same N. Also `zerva git-rebuild` of the repo with the most changesets, timed (it
# exports the base too), and a clone of the exported repo, printed beside.
#
# Every repo is made before anything is measured (a fresh one per run, so that each
# first request exports all of its N changesets); then each run measures every shape one
# after the other, so that all see the same load. Reported are the lowest and the median
# of each figure over the runs, and the load average before and after. The clones are
# bare. The server runs through scripts/run on a throwaway data folder with its own
# cluster; ZERVA_PROGRAM picks the program, as for scripts/run.
#   BENCH_RUNS (default 5), BENCH_COUNTS (default "200 1000"), BENCH_FILES (default "5000 10")
#   BENCH_FIRST (default ls-remote; or clone)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/hosted_server.sh

need_tools export_bench "" git curl python3 flock

runs=${BENCH_RUNS:-5}
counts=${BENCH_COUNTS:-200 1000}
files_list=${BENCH_FILES:-5000 10}
first_request=${BENCH_FIRST:-ls-remote}

bench_work zerva-export-bench


echo "export_bench: load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
start_hosted "$work" || exit 1
zerva=$(readlink -f "/proc/$zerva_pid/exe")
token=$(cat "$work/data/token")
sockdir=$work/data/run
db="host=$sockdir port=5432 user=zerva dbname=zerva passfile=$work/data/pgpass"

export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null HOME=$work

# The repos through the API (a base commit of F files, then N commits of one changed file
# each), and the fast-import streams of the same commits.
cat >"$work/make.py" <<'EOF'
import base64, sys, time
from hosted_api import Api, commit_changes, content, make_base, path

port, token, repo, nfiles, ncommits, streams = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
base_times = sys.argv[7] if len(sys.argv) > 7 else ""

api = Api(port, token, "make.py")

if repo:
    head = make_base(api, repo, nfiles)
    # git's first request of the repo: its advertisement exports the base.
    git_auth = "Basic " + base64.b64encode(("git:" + token).encode()).decode()
    t0 = time.monotonic()
    api.conn.request("GET", "/git/local/%s.git/info/refs?service=git-upload-pack" % repo, headers={"Authorization": git_auth})
    r = api.conn.getresponse()
    r.read()
    if r.status != 200:
        sys.exit("make.py: the base's advertisement: %d" % r.status)
    with open(base_times, "a") as out:
        out.write("%.6f\n" % (time.monotonic() - t0))
    commit_changes(api, repo, nfiles, head, 1, ncommits)

if streams:
    def commit(out, message, files):
        out.write(b"commit refs/heads/main\ncommitter Bench <bench@example.com> 1714979289 +0000\n")
        out.write(b"data %d\n%s\n" % (len(message), message))
        for p, c in files:
            out.write(b"M 100644 inline %s\ndata %d\n%s\n" % (p.encode(), len(c), c))
    with open(streams + ".base", "wb") as b, open(streams + ".all", "wb") as a:
        files = [(path(i), content(i, 0)) for i in range(nfiles)]
        commit(b, b"base", files)
        commit(a, b"base", files)
        for n in range(1, ncommits + 1):
            i = (n * 7) % nfiles
            commit(a, b"change %d" % n, [(path(i), content(i, n))])
EOF

mkdir -p "$work/figures"
max_count=0
for n in $counts; do ((n > max_count)) && max_count=$n; done
for f in $files_list; do
  for n in $counts; do
    bench_python "$work/make.py" "$zerva_port" "$token" "" "$f" "$n" "$work/stream-$f-$n"
    for run in $(seq "$runs"); do
      bench_python "$work/make.py" "$zerva_port" "$token" "r$run-f$f-n$n" "$f" "$n" "" "$work/figures/base-$f"
    done
  done
  echo "export_bench: repos of $f files made" >&2
done

now() { date +%s.%N; }
ls_remote_time() { # repo
  local t0 t1
  t0=$(now)
  git ls-remote "http://git:$token@127.0.0.1:$zerva_port/git/local/$1.git" >/dev/null 2>"$work/clone.err" ||
    { cat "$work/clone.err" >&2; exit 1; }
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}
clone_time() { # repo into
  local t0 t1
  t0=$(now)
  git clone --quiet --bare "http://git:$token@127.0.0.1:$zerva_port/git/local/$1.git" "$2" >/dev/null 2>"$work/clone.err" ||
    { cat "$work/clone.err" >&2; exit 1; }
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}
# Waits until the upkeep that a clone of the repo started has ended: the server starts it
# once the answer's last bytes are out, so a moment after the clone it holds the lock.
wait_upkeep() { # repo
  local lock=$work/data/objects/git/local/$1.git/zerva-upkeep.lock
  sleep 0.2
  for _ in $(seq 1200); do
    if [ ! -e "$lock" ] || flock -n "$lock" true 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "export_bench: the upkeep of $1 did not end" >&2
  return 1
}
import_time() { # stream
  local dir t0 t1
  dir=$(mktemp -d "$work/fi.XXXXXX")
  git init --quiet --bare "$dir"
  t0=$(now)
  git --git-dir "$dir" fast-import --quiet <"$1"
  t1=$(now)
  rm -rf "$dir"
  echo "$t1 - $t0" | bc -l
}

for run in $(seq "$runs"); do
  for f in $files_list; do
    for n in $counts; do
      repo=r$run-f$f-n$n
      if [ "$first_request" = clone ]; then
        first=$(clone_time "$repo" "$work/c-$repo")
        rm -rf "$work/c-$repo"
        wait_upkeep "$repo"
        warm=$(clone_time "$repo" "$work/c-$repo")
        echo "$warm" >>"$work/figures/clone-$f-$n"
      else
        first=$(ls_remote_time "$repo")
        warm=$(ls_remote_time "$repo")
        clone_time "$repo" "$work/c-$repo" >>"$work/figures/clone-$f-$n"
      fi
      rm -rf "$work/c-$repo"
      wait_upkeep "$repo"
      fi_all=$(import_time "$work/stream-$f-$n.all")
      fi_base=$(import_time "$work/stream-$f-$n.base")
      echo "$first - $warm" | bc -l >>"$work/figures/export-$f-$n"
      echo "$fi_all - $fi_base" | bc -l >>"$work/figures/import-$f-$n"
      echo "($first - $warm) / ($fi_all - $fi_base)" | bc -l >>"$work/figures/ratio-$f-$n"
    done
    repo=r$run-f$f-n$max_count
    t0=$(now)
    "$zerva" git-rebuild --db "$db" --objects "$work/data/objects" "local/$repo" >/dev/null
    t1=$(now)
    echo "$t1 - $t0" | bc -l >>"$work/figures/rebuild-$f-$max_count"
  done
  echo "export_bench: run $run of $runs done" >&2
done

# "lowest median" of a file of figures.
low_median() {
  sort -g "$1" | awk '{ a[NR] = $1 } END { m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "%.3f %.3f", a[1], m }'
}
printf '%-22s %17s %17s %15s %s\n' "files x changesets" "export s low/med" "import s low/med" "ratio low/med" "target"
for f in $files_list; do
  for n in $counts; do
    read -r el em <<<"$(low_median "$work/figures/export-$f-$n")"
    read -r il im <<<"$(low_median "$work/figures/import-$f-$n")"
    read -r rl rm <<<"$(low_median "$work/figures/ratio-$f-$n")"
    printf '%-22s %8.3f / %-6.3f %8.3f / %-6.3f %6.2f / %-6.2f <= 2\n' "$f x $n" "$el" "$em" "$il" "$im" "$rl" "$rm"
  done
done
set -- $files_list
if [ $# -ge 2 ]; then
  for n in $counts; do
    read -r al am <<<"$(low_median "$work/figures/export-$1-$n")"
    read -r bl bm <<<"$(low_median "$work/figures/export-$2-$n")"
    awk -v a="$1" -v b="$2" -v n="$n" -v al="$al" -v am="$am" -v bl="$bl" -v bm="$bm" 'BEGIN {
      printf "export of %s files beside %s files, %s changesets: %.2f (lowest) / %.2f (median), target <= 1.5\n", a, b, n, al / bl, am / bm
    }'
  done
fi
for f in $files_list; do
  read -r bl bm <<<"$(low_median "$work/figures/base-$f")"
  printf 'export of the base of %s files alone: %.3f s lowest, %.3f s median\n' "$f" "$bl" "$bm"
done
for f in $files_list; do
  read -r gl gm <<<"$(low_median "$work/figures/rebuild-$f-$max_count")"
  printf 'git-rebuild of %s files x %s changesets: %.3f s lowest, %.3f s median\n' "$f" "$max_count" "$gl" "$gm"
done
for f in $files_list; do
  for n in $counts; do
    read -r cl cm <<<"$(low_median "$work/figures/clone-$f-$n")"
    printf 'clone of the exported %s files x %s changesets: %.3f s lowest, %.3f s median\n' "$f" "$n" "$cl" "$cm"
  done
done
echo "export_bench: load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
