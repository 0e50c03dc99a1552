#!/usr/bin/env bash
# run.sh: sets up the machine, builds everything and runs the system's main job.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(cd "$here/../.." && pwd)"
bash "$here/setup.sh"
bash "$here/build.sh" default
bin="$top/build/default/bin"
export NR_PLATFORM_ROOT="$(mktemp -d)"
trap 'rm -rf "$NR_PLATFORM_ROOT"' EXIT
# Every command-line tool checks itself against a fresh machine state.
for tool in "$bin"/nr-*; do
  [ -x "$tool" ] || continue
  "$tool" --self-check
done
echo "main job: all tools passed their self-check"
# The main program in a demo installation against a loopback server.
bash "$top/tools/demo/qlt-demo.sh" "$bin"
echo "main job: QLT demo installation passed"
