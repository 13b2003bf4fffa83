#!/usr/bin/env bash
# Soak of `zerva serve --hosted` under mixed load, for its memory: health checks 10/s, API
# commits 2/s (a file changed each time, on a growing tree), log pages 4/s, a git push of
# a new commit every 6 s and a git clone and a zerva clone every 10 s, for SOAK_MINUTES
# (default 30). The tree grows by a file a second up to SOAK_FILES files (default 4000),
# then holds as many; a small SOAK_FILES shows what the memory does once the tree stops
# growing. Each minute it prints the server's resident memory (VmRSS), descriptors,
# threads, the size of its git folder on disk, the steps done and failed, and the time of
# each git clone of that minute; at the end the start, largest and last resident memory
# and its growth over the last half, in MiB a minute, and the git clone of minute 5 beside
# the last minute's (target: at most 1.5x, with SOAK_FILES=300 holding the tree at 300
# files). No step may fail: a failed one is printed, and the soak then ends with 1.
# The load is bench/hosted_soak_load.py (Python 3, standard library).
#
# The server runs through scripts/run on a throwaway data folder, with its own cluster;
# ZERVA_PROGRAM picks the program, as for scripts/run. Extra arguments go to the server.
#   SOAK_MINUTES (default 30), SOAK_FILES (default 4000)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/hosted_server.sh

need_tools hosted_soak "" curl git python3
minutes=${SOAK_MINUTES:-30}
files=${SOAK_FILES:-4000}

bench_work zerva-soak load_pid:TERM

start_hosted "$work" "$@" || exit 1
zerva=$(readlink -f "/proc/$zerva_pid/exe")
sleep 1 # settled after its start

printf 'hosted_soak: %s, pid %d, %d CPUs, load average %s, %s minutes, up to %s files\n' "$zerva" "$zerva_pid" "$(nproc)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)" "$minutes" "$files"
mkdir -p "$work/load"
# In the background, so that a TERM or Ctrl-C ends the soak at once rather than after it.
python3 bench/hosted_soak_load.py --url "$base" --token-file "$work/data/token" --pid "$zerva_pid" \
  --zerva "$zerva" --work "$work/load" --git-dir "$work/data/objects/git" --minutes "$minutes" --files "$files" &
load_pid=$!
status=0
wait "$load_pid" || status=$?
load_pid=""
if ! kill -0 "$zerva_pid" 2>/dev/null; then
  echo "hosted_soak: the server stopped during the soak:" >&2
  tail -n 40 "$work/run.log" >&2
  status=1
fi
exit "$status"
