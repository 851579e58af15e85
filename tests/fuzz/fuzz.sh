#!/usr/bin/env bash
# Fuzzes one target for a chosen time:
#   bash tests/fuzz/fuzz.sh TARGET SECONDS [JOBS]
# TARGET is one of: get_parser url_decoder properties_reader html_to_text.
# New interesting inputs go to build-fuzz/corpus-work/TARGET (the seeds in
# tests/fuzz/corpus/TARGET are read, not written); a crashing input is written to
# build-fuzz/crash-TARGET-* — fix the fault, then copy the input into the seed corpus.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
target=${1:?usage: fuzz.sh TARGET SECONDS [JOBS]}
seconds=${2:?usage: fuzz.sh TARGET SECONDS [JOBS]}
jobs=${3:-1}
if [ ! -d "$here/corpus/$target" ]; then
  echo "fuzz.sh: unknown target $target (one of: $(ls "$here/corpus" | tr '\n' ' '))" >&2
  exit 2
fi
build=$(bash "$here/build.sh" | tail -n 1)
work="$build/corpus-work/$target"
mkdir -p "$work"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384
  -artifact_prefix="$build/crash-$target-" -print_final_stats=1)
if [ -f "$here/$target.dict" ]; then
  args+=(-dict="$here/$target.dict")
fi
if [ "$jobs" -gt 1 ]; then
  args+=(-fork="$jobs")
fi
exec "$build/tests/fuzz/fuzz_$target" "${args[@]}" "$work" "$here/corpus/$target"
