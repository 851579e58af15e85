#!/usr/bin/env bash
# The benchmarks in one command (see "Benchmarks" in the README):
#   bash bench/run.sh [--synthetic N] [--seed S] [--corpus DIR] [--out DIR] [more: bench/bench.py --help]
# Installs what the bench needs from Debian when it is missing (the HTML documentation of
# Python 3.11 as the real corpus, the wamerican word list for the synthetic one, gnuplot for
# the plot), builds qvserver and the bench tools in build-bench/ (BENCH_BUILD to change it),
# and runs bench/bench.py, which starts a private MariaDB and a qvserver in a temporary
# directory and writes the results into bench/results/<timestamp>/ (or --out).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build-bench}

bash "$root/scripts/install-deps.sh"

missing=()
[ -d /usr/share/doc/python3.11/html ] || missing+=(python3.11-doc)
[ -f /usr/share/dict/american-english ] || missing+=(wamerican)
command -v gnuplot >/dev/null 2>&1 || missing+=(gnuplot-nox)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTARO_TESTS=OFF -DVELTARO_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target qvserver bench_search bench_index

exec python3 "$root/bench/bench.py" --build "$build" "$@"
