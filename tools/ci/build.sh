#!/usr/bin/env bash
# build.sh <preset>: configures and builds one build tree under build/<preset>
# with the preset of that name in CMakePresets.json:
#   default  optimised with debug information
#   asan     AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan     ThreadSanitizer (optional)
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
preset="${1:-default}"
case "$preset" in
  default|asan|tsan) ;;
  *) echo "build.sh: unknown preset '$preset'" >&2; exit 2 ;;
esac
jobs="${NR_JOBS:-$(nproc)}"
cd "$top"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --parallel "$jobs"
