#!/usr/bin/env bash
# bench-list-test.sh: tools/ci/bench-list.sh passes a program that only
# lists its cases and fails, with its reason, each that does more: one
# that writes, keeps going, prints a run's table or report, fails or
# lists nothing.
set -euo pipefail
check="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tools/ci" && pwd)/bench-list.sh"
work="$(mktemp -d "${TMPDIR:-/tmp}/bench-list-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failed=0
fake() { printf '#!/bin/sh\n%s\n' "$2" >"$work/$1"; chmod +x "$work/$1"; }
fake lists 'printf "BM_One/64\nBM_Two/real_time\n"'
fake writes 'echo BM_One; : >"$TMPDIR/data"; exec sleep 1000'
fake keeps_going 'echo BM_One; exec sleep 1000'
fake prints_a_table 'printf "Benchmark Time CPU Iterations\n------\nBM_One 1 ms 1 ms 10\n"'
fake reports_a_run 'echo BM_One; echo "Run on (2 X 3000 MHz CPU s)" >&2'
fake fails 'echo BM_One; exit 3'
fake lists_nothing 'exit 0'
expect() {  # STATUS TEXT NAME...: the check of the fakes NAME... ends with STATUS and says TEXT
  local want="$1" text="$2" status=0 out
  shift 2
  out="$(bash "$check" --limit 10 "${@/#/$work/}" 2>&1)" || status=$?
  if [ "$status" != "$want" ] || [[ "$out" != *"$text"* ]]; then
    echo "FAIL $*: status $status, wanted $want and '$text'; said:" >&2
    sed 's/^/  /' <<<"$out" >&2
    failed=1
  fi
}
expect 0 "1 benchmark programs list their cases and do nothing else" lists
expect 1 "writes runs instead of listing its cases (it wrote tmp/data" writes
expect 1 "keeps_going runs instead of listing its cases (still going after 10 s)" keeps_going
expect 1 "prints_a_table runs instead of listing its cases (it printed more than names)" prints_a_table
expect 1 "reports_a_run runs instead of listing its cases (it printed more than names)" reports_a_run
expect 1 "fails does not list its cases (status 3)" fails
expect 1 "lists_nothing does not list its cases (status 0)" lists_nothing
# One that fails fails the whole check, whatever passes beside it.
expect 1 "fails does not list its cases (status 3)" lists fails lists
exit $failed
