#!/usr/bin/env bash
# bench.sh [--run] [PRESET]: builds the benchmark programs of bench/ (the
# target "benchmarks", not part of a tree's "all") in build/<PRESET>
# (default: default) and checks that each one lists its cases and does
# nothing else (tools/ci/bench-list.sh: it ends within a minute, writes
# nothing into a fresh TMPDIR and HOME of its own and prints only names).
# With --run each one then also runs its cases once, briefly (the figures
# of a shared machine are only a smoke test; time them on a quiet one).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(cd "$here/../.." && pwd)"
usage() { sed -n '2,8s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
run=0
preset=""
while [ $# -gt 0 ]; do
  case "$1" in
    --help|-h) usage; exit 0 ;;
    --run) run=1; shift ;;
    -*) echo "bench.sh: unknown option '$1'" >&2; usage >&2; exit 64 ;;
    *) [ -z "$preset" ] || { echo "bench.sh: one preset only" >&2; exit 64; }; preset="$1"; shift ;;
  esac
done
preset="${preset:-default}"
case "$preset" in
  default|tsan) ;;
  asan) echo "bench.sh: the sanitizer tree builds no benchmarks" >&2; exit 64 ;;
  *) echo "bench.sh: unknown preset '$preset'" >&2; exit 64 ;;
esac
jobs="${NR_JOBS:-$(nproc)}"
cd "$top"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --parallel "$jobs" --target benchmarks
bin="$top/build/$preset/bin"
progs=()
for prog in "$bin"/*_bench; do
  [ -x "$prog" ] && progs+=("$prog")
done
[ ${#progs[@]} -gt 0 ] || { echo "bench.sh: no benchmark programs in $bin" >&2; exit 1; }
# The black-box run of QLT at game size is a script: it lists its jobs the same way.
bash "$here/bench-list.sh" "${progs[@]}" "$top/bench/qlt-game-size/run.sh" || exit 1
[ $run = 1 ] || exit 0
status=0
for prog in "${progs[@]}"; do
  if ! "$prog" --benchmark_min_time=0.01 >/dev/null; then
    echo "bench.sh: $(basename "$prog") failed" >&2
    status=1
  fi
done
exit $status
