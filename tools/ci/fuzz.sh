#!/usr/bin/env bash
# fuzz.sh [--preset P] [--keep] <target> <seconds> [-- libFuzzer args...]:
# builds the libFuzzer program fuzz_<target> (target "fuzzers", not part of
# a tree's "all") in build/<P> (default: fuzz, the sanitizer tree with
# coverage of every library; asan and default build it over their own
# libraries) and runs it for that many seconds from the target's seed
# corpus tests/fuzz/<target>/corpus. New inputs go to a scratch corpus and
# crashes to a scratch folder ($NR_FUZZ_SCRATCH, default $TMPDIR/nr-fuzz,
# one folder a target), never into the checkout; --keep merges the new
# inputs that add coverage into the seed corpus. Every file the program
# writes is capped at 64 MiB. fuzz.sh --list names the targets.
# Exit status: 0 no finding, 1 a finding (the crash is named), 64 bad usage.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(cd "$here/../.." && pwd)"
usage() { sed -n '2,12s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
preset=fuzz
keep=0
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --help|-h) usage; exit 0 ;;
    --list) ls "$top/tests/fuzz" | grep -v -e support -e CMakeLists.txt; exit 0 ;;
    --preset) [ $# -ge 2 ] || { echo "fuzz.sh: --preset needs a name" >&2; exit 64; }; preset="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --) shift; break ;;
    -*) echo "fuzz.sh: unknown option '$1'" >&2; usage >&2; exit 64 ;;
    *) args+=("$1"); shift ;;
  esac
done
[ ${#args[@]} -eq 2 ] || { echo "fuzz.sh: a target and a number of seconds" >&2; usage >&2; exit 64; }
target="${args[0]}"
seconds="${args[1]}"
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "fuzz.sh: '$seconds' is not a number of seconds" >&2; exit 64; }
seeds="$top/tests/fuzz/$target/corpus"
[ -d "$seeds" ] || { echo "fuzz.sh: no target '$target' (fuzz.sh --list)" >&2; exit 64; }
case "$preset" in
  fuzz|asan|default) ;;
  *) echo "fuzz.sh: the preset is fuzz, asan or default" >&2; exit 64 ;;
esac

cd "$top"
[ -f "build/$preset/CMakeCache.txt" ] || cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --parallel "${NR_JOBS:-4}" --target "fuzz_$target" >/dev/null
program="$top/build/$preset/bin/fuzz_$target"

scratch="${NR_FUZZ_SCRATCH:-${TMPDIR:-/tmp}/nr-fuzz}/$target"
mkdir -p "$scratch/corpus" "$scratch/crashes" "$scratch/tmp"
# The files a target writes for each input live in memory where there is room.
work="$scratch/tmp"
if [ -z "${NR_FUZZ_SCRATCH:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  work="$(mktemp -d /dev/shm/nr-fuzz-$target.XXXXXX)"
fi
cleanup() { [ "$work" = "$scratch/tmp" ] || rm -rf "$work"; }
trap cleanup EXIT

options=(-max_total_time="$seconds" -close_fd_mask=1 -artifact_prefix="$scratch/crashes/" -print_final_stats=1)
[ -f "$top/tests/fuzz/$target/dict" ] && options+=(-dict="$top/tests/fuzz/$target/dict")
ulimit -f $((64 * 2048))  # 64 MiB in blocks of 512 bytes
# The tests' leak suppressions: allocations outside libraries keep to the end.
export LSAN_OPTIONS="suppressions=$top/tests/support/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
log="$scratch/last-run.log"
status=0
started=$SECONDS
( cd "$scratch" && TMPDIR="$work" "$program" "${options[@]}" "$@" "$scratch/corpus" "$seeds" ) >"$log" 2>&1 || status=$?
took=$((SECONDS - started))
runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
# What this run wrote: crash-, leak-, timeout- and oom- inputs are findings,
# slow- inputs only a note.
found="$(grep -c -E "Test unit written to .*/(crash|leak|timeout|oom)-" "$log" || true)"
slow="$(grep -c -E "Test unit written to .*/slow-unit-" "$log" || true)"
echo "fuzz.sh: $target: ${runs:-0} executions in $took s, $(ls "$scratch/corpus" | wc -l) inputs in $scratch/corpus, $found findings and $slow slow inputs in $scratch/crashes (log: $log)"
if [ $keep = 1 ]; then
  TMPDIR="$work" "$program" -merge=1 -close_fd_mask=1 "$seeds" "$scratch/corpus" >>"$log" 2>&1
  echo "fuzz.sh: $target: merged into $seeds"
fi
if [ "$status" != 0 ]; then
  grep -m1 -E "ERROR: |fuzz check failed|deadly signal|Test unit written to" "$log" >&2 || true
  grep "Test unit written to" "$log" >&2 || true
  exit 1
fi
exit 0
