#!/usr/bin/env bash
# test.sh [preset...]: sets up the machine, builds and runs the whole test
# suite. Without arguments: the default build, then the sanitizer build.
# NR_TEST_LOAD=N runs it all beside N busy loops on the same cores.
# NR_DROP_PASSED_TREES=1 removes a tree whose suite passed before the next
# tree is built, so that a small disk holds the run (CI sets it).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ "${NR_TEST_LOAD:-0}" != 0 ]; then
  NR_TEST_LOAD=0 exec bash "$here/with-load.sh" "$NR_TEST_LOAD" bash "$here/test.sh" "$@"
fi
top="$(cd "$here/../.." && pwd)"
bash "$here/setup.sh"
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan)
jobs="${NR_JOBS:-$(nproc)}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
status=0
failed=()
for preset in "${presets[@]}"; do
  echo "== build $preset"
  if ! bash "$here/build.sh" "$preset"; then
    echo "== build $preset failed" >&2
    status=1
    break
  fi
  echo "== test $preset"
  # No retries: a test that fails once fails the run.
  if ! (cd "$top/build/$preset" && ctest --output-on-failure -j "$jobs"); then
    status=1
    failed+=("$preset")
  elif [ "${NR_DROP_PASSED_TREES:-0}" = 1 ] && [ "$preset" != "${presets[-1]}" ]; then
    echo "== removing build/$preset (its suite passed)"
    rm -rf "${top:?}/build/$preset"
  fi
done
# A failure in an early tree scrolls far up, so the run ends with the names
# of the failed tests and the end of their output.
for preset in "${failed[@]}"; do
  bash "$here/failure-summary.sh" "$top/build/$preset"
done
exit $status
