#!/usr/bin/env bash
# stops-at-a-failing-step.sh BIN_DIR [CACHE]: the games' road stops at the first
# step that does not hold. With the patch package off the server the run
# fails at "patch", names the failed job, and runs neither repair nor
# uninstall; its folder goes with the test's own temporary one, and no
# program of the run is left running (found by the platform root in its
# environment).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/road-games-break.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
out="$(TMPDIR="$tmp" bash "$here/../../tools/demo/road-games.sh" standalone --bin "$1" --small --break patch ${2:+--cache "$2"} 2>&1)"
status=$?
printf '%s\n' "$out"
# Nothing of the run is left: no process whose environment names a
# platform root in the test's folder (every program of the run has one).
left="$(env -u NR_PLATFORM_ROOT grep -l -z "^NR_PLATFORM_ROOT=$tmp/" /proc/[0-9]*/environ 2>/dev/null |
  sed 's|^/proc/\([0-9]*\)/environ$|\1|' | while read -r pid; do
    name="$(sed 's/^[0-9]* (\(.*\)) \([A-Z]\) .*/\1 \2/' "/proc/$pid/stat" 2>/dev/null)"
    case "$name" in "" | *" Z" | *" X") ;; *) echo "$pid ${name% ?}" ;; esac
  done)"
fail() { echo "road-games: $*" >&2; exit 1; }
[ -z "$left" ] || fail "left running after the run: $(echo $left)"
[ "$status" = 1 ] || fail "the broken run ended with status $status, not 1"
grep -q -F "games: step launch done" <<<"$out" || fail "the steps before the broken one did not run"
grep -q -F "games: FAILED: the update of game_b failed with error" <<<"$out" || fail "no line names the failed update"
grep -q -F "games: FAILED: step patch" <<<"$out" || fail "no line names the failed step"
! grep -q -E "games: (repaired|uninstalled|step (repair|uninstall))" <<<"$out" || fail "steps after the broken one ran"
echo "road-games: stopped at the broken step"
