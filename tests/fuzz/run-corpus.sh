#!/usr/bin/env bash
# Regression run of every fuzz target over its seed corpus in tests/fuzz/corpus/<target>/
# (each input once; a crash, a hang or a sanitizer report fails the run). scripts/test.sh
# calls it after ctest.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(bash "$here/build.sh" | tail -n 1)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for dir in "$here"/corpus/*/; do
  target=$(basename "$dir")
  count=$(find "$dir" -type f | wc -l)
  if "$build/tests/fuzz/fuzz_$target" -runs=0 -timeout=10 -rss_limit_mb=2048 "$dir" \
      >"$build/corpus-$target.log" 2>&1; then
    echo "fuzz corpus $target: $count inputs, no failure"
  else
    echo "fuzz corpus $target: FAILED (see $build/corpus-$target.log)"
    tail -n 40 "$build/corpus-$target.log"
    status=1
  fi
done
exit $status
