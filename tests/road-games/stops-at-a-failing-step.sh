#!/usr/bin/env bash
# stops-at-a-failing-step.sh BIN_DIR: the games' road stops at the first
# step that does not hold. With the patch package off the server the run
# fails at "patch", names the failed job, and runs neither repair nor
# uninstall; its folder goes with the test's own temporary one.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/road-games-break.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
out="$(TMPDIR="$tmp" bash "$here/../../tools/demo/road-games.sh" standalone --bin "$1" --small --break patch 2>&1)"
status=$?
printf '%s\n' "$out"
fail() { echo "road-games: $*" >&2; exit 1; }
[ "$status" = 1 ] || fail "the broken run ended with status $status, not 1"
grep -q -F "games: step launch done" <<<"$out" || fail "the steps before the broken one did not run"
grep -q -F "games: FAILED: the update of game_b failed with error" <<<"$out" || fail "no line names the failed update"
grep -q -F "games: FAILED: step patch" <<<"$out" || fail "no line names the failed step"
! grep -q -E "games: (repaired|uninstalled|step (repair|uninstall))" <<<"$out" || fail "steps after the broken one ran"
echo "road-games: stopped at the broken step"
