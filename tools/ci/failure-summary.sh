#!/usr/bin/env bash
# failure-summary.sh BUILD_DIR [LINES]: prints the tests that failed in the
# last ctest run of a build tree, each with the last LINES (default 25) lines
# of its output, as recorded in Testing/Temporary.
set -uo pipefail
usage="usage: failure-summary.sh BUILD_DIR [LINES]"
if [ "${1:-}" = "--help" ]; then
  echo "$usage"
  exit 0
fi
if [ $# -lt 1 ] || [ $# -gt 2 ] || ! [[ "${2:-25}" =~ ^[0-9]+$ ]]; then
  echo "failure-summary.sh: expected a build folder and at most a line count" >&2
  echo "$usage" >&2
  exit 64
fi
dir="$1/Testing/Temporary"
lines="${2:-25}"
echo "== failed in $(basename "$1"):"
if [ ! -s "$dir/LastTestsFailed.log" ]; then
  echo "   (no list of failed tests in $dir)"
  exit 0
fi
while IFS=: read -r number name; do
  echo "-- $number $name"
  # In LastTest.log a test's block starts with "N/M Test: name"; its output
  # follows the line "Output:" and a rule, up to "<end of output>".
  awk -v name="$name" '
    /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); inside = ($0 == name); out = 0; next }
    !inside { next }
    /^<end of output>$/ { inside = 0; next }
    out == 1 { out = 2; next }
    out == 2 { print; next }
    /^Output:$/ { out = 1 }
  ' "$dir/LastTest.log" | tail -n "$lines" | sed 's/^/   /'
done < "$dir/LastTestsFailed.log"
