#!/usr/bin/env bash
# build.sh <preset>: configures and builds one build tree under build/<preset>.
#   default  optimised with debug information
#   asan     AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan     ThreadSanitizer (optional)
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
preset="${1:-default}"
case "$preset" in
  default) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    flags=(-DCMAKE_BUILD_TYPE=Debug "-DNR_SANITIZE=address,undefined") ;;
  tsan)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNR_SANITIZE=thread) ;;
  *) echo "build.sh: unknown preset '$preset'" >&2; exit 2 ;;
esac
jobs="${NR_JOBS:-$(nproc)}"
cmake -S "$top" -B "$top/build/$preset" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$top/build/$preset" --parallel "$jobs"
