#!/usr/bin/env bash
# stops-at-a-failing-step.sh BIN_DIR: the road stops at the first step that
# does not hold. With the launcher's update package off the server it fails
# at "update launcher" with NRUpdater's reason and runs no later step; its
# folder goes with the test's own temporary one.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/road-break.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
out="$(TMPDIR="$tmp" bash "$here/../../tools/demo/road.sh" --bin "$1" --small --break update 2>&1)"
status=$?
printf '%s\n' "$out"
fail() { echo "road test: $*" >&2; exit 1; }
[ "$status" = 1 ] || fail "the broken road ended with status $status, not 1"
grep -q '^road: 1 install launcher: ' <<<"$out" || fail "the step before the broken one did not run"
grep -q -F 'road: FAILED at update launcher: NRUpdater failed: download error: ' <<<"$out" ||
  fail "no line names the failed step and NRUpdater's reason"
! grep -q -E '^road: ([3-6] |passed)' <<<"$out" || fail "steps after the broken one ran"
echo "road test: stopped at the broken step"
