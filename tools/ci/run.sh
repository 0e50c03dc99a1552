#!/usr/bin/env bash
# run.sh: sets up the machine, builds everything and runs the system's main
# job, one step after the other. Each step is announced before it runs; the
# first one that fails ends the job with "main job: FAILED at <step>".
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(cd "$here/../.." && pwd)"
bin="$top/build/default/bin"

# step NAME COMMAND...: runs one step of the job.
step() {
  local name="$1"
  shift
  echo "== main job: $name"
  if ! "$@"; then
    echo "main job: FAILED at $name" >&2
    exit 1
  fi
}

# The checkout's own state, to show that the job leaves it as it found it.
checkout_state() {
  git -C "$top" status --porcelain --untracked-files=all 2>/dev/null || true
}

# Every nr-* program in bin/ is on tools/tools.txt and every listed one is built.
tool_list() {
  bash "$here/tool-list.sh" check "$bin"
}

self_check() {
  local state status
  state="$(mktemp -d "${TMPDIR:-/tmp}/nr-main-job.XXXXXX")" || return 1
  # A fresh machine state and home, so that a tool can touch nothing real.
  NR_PLATFORM_ROOT="$state/platform" HOME="$state/home" XDG_CONFIG_HOME="$state/home/.config" \
    XDG_DATA_HOME="$state/home/.local/share" XDG_CACHE_HOME="$state/home/.cache" TMPDIR="$state" \
    QT_QPA_PLATFORM=offscreen "$bin/$1" --self-check
  status=$?
  rm -rf "$state"
  return $status
}

checkout_clean() {
  local now
  now="$(checkout_state)"
  [ "$now" = "$before" ] && return 0
  echo "main job: the checkout changed:" >&2
  diff <(echo "$before") <(echo "$now") >&2
  return 1
}

before="$(checkout_state)"
step "setup" bash "$here/setup.sh"
step "build" bash "$here/build.sh" default
# Nothing in bin/ looks for libraries outside its own folder.
step "search paths" bash "$here/search-paths.sh" "$bin"
step "tool list" tool_list
for tool in $(bash "$here/tool-list.sh" names); do
  step "self-check $tool" self_check "$tool"
done
# The main program in a demo installation against a loopback server.
step "QLT demo" bash "$top/tools/demo/qlt-demo.sh" "$bin"
# The whole platform: the launcher installed, updated and uninstalled, games
# installed, launched, patched, repaired and uninstalled (its logs stay).
step "road" bash "$top/tools/demo/road.sh" --bin "$bin" --keep-logs
step "checkout clean" checkout_clean
echo "main job: passed"
