#!/usr/bin/env bash
# The whole test suite: installs what is missing, checks the formatting, the include
# floors and the locking (clang's thread-safety analysis), builds with warnings as errors,
# runs the unit tests without a database, starts a private MariaDB in a temporary
# directory, runs every other CTest test, then the fuzz targets over their corpus, and
# stops the database whatever happens.
#   scripts/test.sh            normal build in build/
#   VELTARO_SANITIZE=1 scripts/test.sh   the ASan+UBSan build in build-asan/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh test
bash scripts/check-format.sh
bash scripts/check-layers.sh
bash scripts/check-thread-safety.sh

jobs=$(nproc)
if [ "${VELTARO_SANITIZE:-0}" = "1" ]; then
  build=build-asan
  flags=(-DVELTARO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DVELTARO_WERROR=ON)
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
else
  build=build
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTARO_WERROR=ON)
fi
cmake -S . -B "$build" "${flags[@]}" >/dev/null
cmake --build "$build" -j"$jobs"

# The tests labelled unit first, with no database in reach: one that needs the database
# without the db label fails here.
unset_db=()
for name in $(compgen -e | grep '^VELTARO_TEST_DB_' || true); do
  unset_db+=(-u "$name")
done
(cd "$build" && env "${unset_db[@]}" ctest --output-on-failure -j"$jobs" -L unit "$@")

dbdir=$(mktemp -d /tmp/veltaro-test-db.XXXXXX)
cleanup() {
  bash "$root/tests/mariadb.sh" stop "$dbdir" || true
  rm -rf "$dbdir"
}
trap cleanup EXIT INT TERM
bash tests/mariadb.sh start "$dbdir"
# shellcheck disable=SC1091
source "$dbdir/env"

cd "$build"
ctest --output-on-failure -j"$jobs" -LE unit "$@"

# The fuzz targets over their seed corpus (built with clang in build-fuzz/).
bash "$root/tests/fuzz/run-corpus.sh"
