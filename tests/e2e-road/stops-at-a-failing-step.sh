#!/usr/bin/env bash
# stops-at-a-failing-step.sh BIN_DIR [CACHE]: the road stops at the first step that
# does not hold. With the launcher's update package off the server it fails
# at "update launcher" with NRUpdater's reason and runs no later step; its
# folder goes with the test's own temporary one, and no program of the
# run is left running (found by the platform root in its environment).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/road-break.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
out="$(TMPDIR="$tmp" bash "$here/../../tools/demo/road.sh" --bin "$1" --small --break update ${2:+--cache "$2"} 2>&1)"
status=$?
printf '%s\n' "$out"
# Nothing of the run is left: no process whose environment names a
# platform root in the test's folder (every program of the run has one).
left="$(env -u NR_PLATFORM_ROOT grep -l -z "^NR_PLATFORM_ROOT=$tmp/" /proc/[0-9]*/environ 2>/dev/null |
  sed 's|^/proc/\([0-9]*\)/environ$|\1|' | while read -r pid; do
    name="$(sed 's/^[0-9]* (\(.*\)) \([A-Z]\) .*/\1 \2/' "/proc/$pid/stat" 2>/dev/null)"
    case "$name" in "" | *" Z" | *" X") ;; *) echo "$pid ${name% ?}" ;; esac
  done)"
fail() { echo "road test: $*" >&2; exit 1; }
[ -z "$left" ] || fail "left running after the run: $(echo $left)"
[ "$status" = 1 ] || fail "the broken road ended with status $status, not 1"
grep -q '^road: 1 install launcher: ' <<<"$out" || fail "the step before the broken one did not run"
grep -q -F 'road: FAILED at update launcher: NRUpdater failed: download error: ' <<<"$out" ||
  fail "no line names the failed step and NRUpdater's reason"
! grep -q -E '^road: ([3-6] |passed)' <<<"$out" || fail "steps after the broken one ran"
echo "road test: stopped at the broken step"
