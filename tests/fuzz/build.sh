#!/usr/bin/env bash
# Configures (once) and builds the libFuzzer targets in build-fuzz/ with clang; everything
# in that directory, the library included, is compiled by clang with the sanitizers.
#   tests/fuzz/build.sh        -> prints the build directory on its last line
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VELTARO_FUZZ_BUILD:-$root/build-fuzz}
mkdir -p "$build"
# Several fuzz.sh runs may start at once: one build at a time.
exec 9>"$build/.build.lock"
flock 9
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELTARO_FUZZ=ON -DVELTARO_TESTS=OFF -DVELTARO_WERROR=ON \
    "-DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" \
    "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" \
    >/dev/null
fi
if ! cmake --build "$build" -j"$(nproc)" --target fuzz_all >"$build/fuzz-build.log" 2>&1; then
  tail -n 60 "$build/fuzz-build.log" >&2
  echo "tests/fuzz/build.sh: the fuzz targets did not build (see $build/fuzz-build.log)" >&2
  exit 1
fi
echo "$build"
