#!/usr/bin/env bash
# bench-list.sh [--limit SECONDS] PROGRAM...: checks that each benchmark
# program answers --benchmark_list_tests with the names of its cases and
# does nothing else. Each runs with a fresh TMPDIR, HOME and platform root
# of its own, which must stay empty; it fails when it writes there (ended
# at once), is still going after the limit (default 60 s), ends with
# another status, prints no name, or prints more than names (a line with a
# blank, as a run's table has, or a run's report on standard error).
# Exit status 0 when every program passed, 1 when one did not, 64 on a
# usage error.
set -euo pipefail
usage() { sed -n '2,10s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
limit=60
progs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --help|-h) usage; exit 0 ;;
    --limit)
      [ $# -ge 2 ] && [[ "$2" =~ ^[1-9][0-9]*$ ]] || { echo "bench-list.sh: --limit needs a number of seconds" >&2; exit 64; }
      limit="$2"; shift 2 ;;
    -*) echo "bench-list.sh: unknown option '$1'" >&2; usage >&2; exit 64 ;;
    *) progs+=("$1"); shift ;;
  esac
done
[ ${#progs[@]} -gt 0 ] || { echo "bench-list.sh: no program given" >&2; usage >&2; exit 64; }
status=0
scratch="$(mktemp -d "${TMPDIR:-/tmp}/nr-bench-list.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
# The program being checked wrote into its fresh TMPDIR or HOME.
written() { [ -n "$(cd "$fresh" && find tmp home -mindepth 1 -maxdepth 1 | head -1)" ]; }
for prog in "${progs[@]}"; do
  name="$(basename "$prog")"
  fresh="$scratch/$name"
  mkdir -p "$fresh/tmp" "$fresh/home"
  listed=0
  bad=1
  env NR_PLATFORM_ROOT="$fresh/home/platform" HOME="$fresh/home" TMPDIR="$fresh/tmp" \
    XDG_DATA_HOME="$fresh/home/.local/share" XDG_CONFIG_HOME="$fresh/home/.config" \
    XDG_CACHE_HOME="$fresh/home/.cache" NR_BENCH_DIR= \
    "$prog" --benchmark_list_tests >"$fresh/list" 2>"$fresh/err" </dev/null &
  pid=$!
  # Ended at once when it writes anything, or at the limit.
  ticks=0
  while kill -0 "$pid" 2>/dev/null; do
    if written || [ $ticks -ge $((limit * 10)) ]; then
      kill -KILL "$pid" 2>/dev/null || true
      break
    fi
    sleep 0.1
    ticks=$((ticks + 1))
  done
  { wait "$pid"; } 2>/dev/null || listed=$?
  left="$(cd "$fresh" && find tmp home -mindepth 1 -maxdepth 2 | head -3 | tr '\n' ' ')"
  if [ -n "$left" ]; then
    echo "bench-list.sh: $name runs instead of listing its cases (it wrote $left)" >&2
  elif [ $ticks -ge $((limit * 10)) ]; then
    echo "bench-list.sh: $name runs instead of listing its cases (still going after $limit s)" >&2
  elif [ $listed != 0 ] || [ ! -s "$fresh/list" ]; then
    echo "bench-list.sh: $name does not list its cases (status $listed)" >&2
    sed 's/^/  /' "$fresh/err" | tail -5 >&2
  elif grep -q '[[:space:]]' "$fresh/list" || grep -q '^Run on (' "$fresh/err"; then
    echo "bench-list.sh: $name runs instead of listing its cases (it printed more than names)" >&2
    { grep '[[:space:]]' "$fresh/list"; grep '^Run on (' "$fresh/err"; } | head -3 | sed 's/^/  /' >&2
  else
    bad=0
  fi
  rm -rf "$fresh"
  [ $bad = 0 ] || status=1
done
[ $status = 0 ] && echo "bench-list.sh: ${#progs[@]} benchmark programs list their cases and do nothing else"
exit $status
