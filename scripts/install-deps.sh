#!/usr/bin/env bash
# Installs the Debian packages one use of this checkout needs; only what is missing.
#   bash scripts/install-deps.sh runtime   the shared libraries an installed qvserver loads
#   bash scripts/install-deps.sh build     compiler, CMake and the development headers
#   bash scripts/install-deps.sh run       build, plus the local MariaDB of scripts/run.sh
#   bash scripts/install-deps.sh test      run, plus GoogleTest, clang (fuzz targets),
#                                          clang-format (the format check),
#                                          systemd-analyze (the unit check), lintian (the
#                                          package check), promtool from prometheus (the
#                                          alert rules), util-linux's setpriv (services
#                                          run as their own users), rsync and haproxy (the
#                                          replicas' test and bench stage); the default
# The .deb package declares the runtime libraries itself (see the README).
set -euo pipefail

RUNTIME=(
  libclucene-core1v5 libclucene-contribs1v5 liblog4cxx15 libtidy5deb1 libmariadb3 libzip4
  libcurl4 libsystemd0 libtcmalloc-minimal4
)
BUILD=(
  build-essential cmake pkg-config git dpkg-dev file
  libclucene-dev liblog4cxx-dev libtidy-dev libmariadb-dev libzip-dev
  libcurl4-openssl-dev libsystemd-dev libgoogle-perftools-dev
)
RUN=(mariadb-server mariadb-client curl locales python3)
TEST=(libgtest-dev libgmock-dev googletest clang libclang-rt-14-dev clang-format systemd lintian prometheus util-linux
  python3.11-doc rsync haproxy)

use=${1:-test}
case "$use" in
  runtime) PACKAGES=("${RUNTIME[@]}") ;;
  build) PACKAGES=("${RUNTIME[@]}" "${BUILD[@]}") ;;
  run) PACKAGES=("${RUNTIME[@]}" "${BUILD[@]}" "${RUN[@]}") ;;
  test) PACKAGES=("${RUNTIME[@]}" "${BUILD[@]}" "${RUN[@]}" "${TEST[@]}") ;;
  *)
    echo "usage: $0 [runtime|build|run|test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
