#!/usr/bin/env bash
# with-load.sh N command [arg...]: runs the command while N busy loops keep
# the cores busy that it may use (the loops inherit this script's CPU
# affinity, so `taskset -c 0,1 bash with-load.sh 2 ...` loads cores 0 and 1).
# The exit status is the command's. The loops end with the command, and the
# command and the loops end when this script is interrupted or terminated.
set -uo pipefail
if [ $# -lt 2 ] || ! [[ "$1" =~ ^[0-9]+$ ]]; then
  echo "usage: with-load.sh N command [arg...]  (N: number of busy loops)" >&2
  exit 64
fi
count="$1"
shift
# Every job gets a process group of its own, so the command's whole tree can
# be stopped at once.
set -m
loops=()
command_pid=""
stop() {
  trap - EXIT INT TERM
  if [ -n "$command_pid" ]; then
    kill -TERM -- "-$command_pid" 2>/dev/null
    wait "$command_pid" 2>/dev/null
  fi
  for pid in "${loops[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null; done
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for ((i = 0; i < count; i++)); do
  (while :; do :; done) &
  loops+=("$!")
done
"$@" &
command_pid=$!
wait "$command_pid"
status=$?
command_pid=""
exit "$status"
