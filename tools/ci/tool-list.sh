#!/usr/bin/env bash
# tool-list.sh names         the command-line tools of tools/tools.txt
# tool-list.sh check BIN_DIR every nr-* program in BIN_DIR is listed and
#                            every listed tool is there
set -euo pipefail
list="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tools.txt"
names() { grep -v -e '^#' -e '^[[:space:]]*$' "$list"; }
case "${1:-}" in
  names) names ;;
  check)
    [ $# -eq 2 ] || { echo "usage: tool-list.sh check BIN_DIR" >&2; exit 64; }
    status=0
    for tool in $(names); do
      [ -x "$2/$tool" ] || { echo "tool-list: $tool is listed but not built in $2" >&2; status=1; }
    done
    for path in "$2"/nr-*; do
      [ -x "$path" ] || continue
      names | grep -qxF "$(basename "$path")" ||
        { echo "tool-list: $(basename "$path") is in $2 but not in tools/tools.txt" >&2; status=1; }
    done
    exit $status ;;
  *) echo "usage: tool-list.sh names | check BIN_DIR" >&2; exit 64 ;;
esac
