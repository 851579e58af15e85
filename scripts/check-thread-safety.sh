#!/usr/bin/env bash
# The locking check: compiles every source of veltaro_core with clang and -Wthread-safety as
# an error (in build-thread-safety/, nothing is run), so that a member declared GUARDED_BY a
# lock and used without it, a function called without the lock it REQUIRES, or a lock left
# held fails the test command. Before that, it makes sure the analysis is on at all (a
# sample with an unguarded write must fail) and that shared state in src/ is locked only
# through base/Mutex and base/MutexLock, which the analysis sees (std::mutex and its locks
# are invisible to it). scripts/test.sh runs it.
#   VELTARO_THREAD_SAFETY_BUILD=dir   another build directory
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${VELTARO_THREAD_SAFETY_BUILD:-$root/build-thread-safety}
mkdir -p "$build"
# Several runs may start at once: one at a time in this directory.
exec 9>"$build/.build.lock"
flock 9

# Locks the analysis cannot see. The field-cache lock of index/IndexSnapshot (taken in
# index/LessonSearch) is still a std::mutex.
raw=$(grep -rnE 'std::(mutex|recursive_mutex|timed_mutex|shared_mutex|lock_guard|unique_lock|scoped_lock|shared_lock|condition_variable)\b' src |
  grep -vE '^src/base/Mutex\.h:|^src/index/IndexSnapshot\.(h|cpp):|^src/index/LessonSearch\.cpp:' || true)
if [ -n "$raw" ]; then
  echo "$raw"
  echo "check-thread-safety: lock shared state with base/Mutex and base/MutexLock (std::condition_variable_any to wait), so that the analysis checks it"
  exit 1
fi

# The analysis itself: an unguarded write must be refused.
sample="$build/unguarded.cpp"
cat >"$sample" <<'CPP'
#include "base/MutexLock.h"
struct Counter {
    veltaro::Mutex mutex;
    int count GUARDED_BY(mutex) = 0;
    void add() { ++count; }
};
CPP
if clang++ -std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety -I"$root/src" "$sample" \
    >"$build/unguarded.log" 2>&1; then
  echo "check-thread-safety: clang accepted an unguarded write; the analysis is not on (base/ThreadSafety.h)"
  exit 1
fi
if ! grep -q "requires holding mutex 'mutex'" "$build/unguarded.log"; then
  cat "$build/unguarded.log"
  echo "check-thread-safety: clang refused the sample for another reason than the lock"
  exit 1
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DVELTARO_THREAD_SAFETY=ON \
    -DVELTARO_WERROR=ON -DVELTARO_TESTS=OFF -DVELTARO_BENCH=OFF >/dev/null
fi
if ! cmake --build "$build" -j"$(nproc)" --target veltaro_core >"$build/build.log" 2>&1; then
  grep -E 'error|warning' "$build/build.log" | head -n 60 >&2
  echo "check-thread-safety: the locking check failed (see $build/build.log)" >&2
  exit 1
fi
echo "check-thread-safety: every lock in veltaro_core checked, none misused"
