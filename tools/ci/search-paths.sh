#!/usr/bin/env bash
# search-paths.sh BIN_DIR: every program and library in BIN_DIR has no
# library search path but $ORIGIN (RPATH or RUNPATH), so that what the road
# and the installer ship loads nothing from a folder of the build machine.
# Names each file that has another one; status 1 then.
set -uo pipefail
[ $# -eq 1 ] && [ -d "$1" ] || { echo "usage: search-paths.sh BIN_DIR" >&2; exit 64; }
bad=0 files=0
while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" 2>/dev/null | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
  files=$((files + 1))
  paths="$(readelf -d "$file" 2>/dev/null | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]$/\2/p')"
  while IFS= read -r path; do
    [ -z "$path" ] || [ "$path" = '$ORIGIN' ] && continue
    echo "search-paths: ${file#"$1"/} has the search path $path" >&2
    bad=1
  done <<<"$paths"
done < <(find "$1" -maxdepth 1 -type f -print0)
[ "$files" -gt 0 ] || { echo "search-paths: no program or library in $1" >&2; exit 1; }
[ "$bad" = 0 ] && echo "search-paths: $files programs and libraries, each with \$ORIGIN only"
exit "$bad"
