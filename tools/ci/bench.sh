#!/usr/bin/env bash
# bench.sh [--run] [PRESET]: builds the benchmark programs of bench/ (the
# target "benchmarks", not part of a tree's "all") in build/<PRESET>
# (default: default) and checks that each one starts and lists its cases.
# With --run each one also runs its cases once, briefly (the figures of a
# shared machine are only a smoke test; time them on a quiet one).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(cd "$here/../.." && pwd)"
usage() { sed -n '2,6s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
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
status=0
count=0
for prog in "$bin"/*_bench; do
  [ -x "$prog" ] || continue
  count=$((count + 1))
  name="$(basename "$prog")"
  if ! "$prog" --benchmark_list_tests >/dev/null; then
    echo "bench.sh: $name does not list its cases" >&2
    status=1
    continue
  fi
  if [ $run = 1 ] && ! "$prog" --benchmark_min_time=0.01 >/dev/null; then
    echo "bench.sh: $name failed" >&2
    status=1
  fi
done
[ $count -gt 0 ] || { echo "bench.sh: no benchmark programs in $bin" >&2; exit 1; }
echo "bench.sh: $count benchmark programs checked"
exit $status
