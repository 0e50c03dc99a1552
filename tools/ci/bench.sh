#!/usr/bin/env bash
# bench.sh [--run] [PRESET]: builds the benchmark programs of bench/ (the
# target "benchmarks", not part of a tree's "all") in build/<PRESET>
# (default: default) and checks that each one lists its cases and does
# nothing else: it ends within a minute and writes nothing into a fresh
# TMPDIR and HOME of its own. With --run each one also runs its cases
# once, briefly (the figures of a shared machine are only a smoke test;
# time them on a quiet one).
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
status=0
count=0
scratch="$(mktemp -d "${TMPDIR:-/tmp}/nr-bench-list.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
# The program being checked wrote into its fresh TMPDIR or HOME.
written() { [ -n "$(cd "$fresh" && find tmp home -mindepth 1 -maxdepth 1 | head -1)" ]; }
for prog in "$bin"/*_bench; do
  [ -x "$prog" ] || continue
  count=$((count + 1))
  name="$(basename "$prog")"
  # Listing only: a fresh machine state, which must stay empty.
  fresh="$scratch/$name"
  mkdir -p "$fresh/tmp" "$fresh/home"
  listed=0
  bad=1
  env NR_PLATFORM_ROOT="$fresh/home/platform" HOME="$fresh/home" TMPDIR="$fresh/tmp" \
    XDG_DATA_HOME="$fresh/home/.local/share" XDG_CONFIG_HOME="$fresh/home/.config" \
    XDG_CACHE_HOME="$fresh/home/.cache" NR_BENCH_DIR= \
    "$prog" --benchmark_list_tests >"$fresh/list" 2>"$fresh/err" &
  pid=$!
  # Ended at once when it writes anything, or after a minute.
  ticks=0
  while kill -0 "$pid" 2>/dev/null; do
    if written || [ $ticks -ge 600 ]; then
      kill -KILL "$pid" 2>/dev/null || true
      break
    fi
    sleep 0.1
    ticks=$((ticks + 1))
  done
  { wait "$pid"; } 2>/dev/null || listed=$?
  left="$(cd "$fresh" && find tmp home -mindepth 1 -maxdepth 2 | head -3 | tr '\n' ' ')"
  if [ -n "$left" ]; then
    echo "bench.sh: $name runs instead of listing its cases (it wrote $left)" >&2
  elif [ $ticks -ge 600 ]; then
    echo "bench.sh: $name runs instead of listing its cases (still going after 60 s)" >&2
  elif [ $listed != 0 ] || [ ! -s "$fresh/list" ]; then
    echo "bench.sh: $name does not list its cases (status $listed)" >&2
    sed 's/^/  /' "$fresh/err" | tail -5 >&2
  else
    bad=0
  fi
  rm -rf "$fresh"
  [ $bad = 0 ] || { status=1; continue; }
  if [ $run = 1 ] && ! "$prog" --benchmark_min_time=0.01 >/dev/null; then
    echo "bench.sh: $name failed" >&2
    status=1
  fi
done
[ $count -gt 0 ] || { echo "bench.sh: no benchmark programs in $bin" >&2; exit 1; }
[ $status = 0 ] && echo "bench.sh: $count benchmark programs list their cases and do nothing else"
exit $status
