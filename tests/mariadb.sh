#!/usr/bin/env bash
# Starts or stops a private MariaDB server for the tests and the local run.
#   tests/mariadb.sh start DIR [PORT]  -> initialises DIR/data once, starts the server on
#                                        127.0.0.1:PORT (a free port when none is given) and
#                                        writes DIR/env with VELTARO_TEST_DB_* variables
#   tests/mariadb.sh stop DIR          -> stops the server started in DIR
# The server may read and write files anywhere (--secure-file-priv=), which the backup
# (SELECT ... INTO OUTFILE) and the restore (LOAD DATA INFILE) need.
# It runs as root unless MARIADB_OS_USER names a user to run it as (the way Debian's
# mysql runs it), with MARIADB_OS_GROUPS as its supplementary groups (comma-separated ids or
# names; none when unset): DIR is then handed to that user.
# VELTARO_MARIADB_ARGS adds options to the server's command line (split at spaces), for example
# "--log-bin=binlog --server-id=1" for a server that others replicate, or the bench's tuning; they
# come after the ones below, so they win.
set -euo pipefail

cmd=${1:?usage: mariadb.sh start|stop DIR [PORT]}
dir=${2:?usage: mariadb.sh start|stop DIR [PORT]}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

find_bin() {
  for b in "$@"; do
    if command -v "$b" >/dev/null 2>&1; then command -v "$b"; return 0; fi
    for p in /usr/sbin /usr/bin /usr/local/sbin; do
      if [ -x "$p/$b" ]; then echo "$p/$b"; return 0; fi
    done
  done
  echo "mariadb.sh: none of $* found" >&2
  return 1
}

case "$cmd" in
start)
  port=${3:-$(free_port)}
  server=$(find_bin mariadbd mysqld)
  installer=$(find_bin mariadb-install-db mysql_install_db)
  as_user=()
  os_user=root
  if [ -n "${MARIADB_OS_USER:-}" ]; then
    os_user=$MARIADB_OS_USER
    as_user=(setpriv --reuid="$os_user" --regid="$(id -g "$os_user")" --groups="${MARIADB_OS_GROUPS:-}"
      --inh-caps=-all --)
    if [ -z "${MARIADB_OS_GROUPS:-}" ]; then
      as_user=(setpriv --reuid="$os_user" --regid="$(id -g "$os_user")" --clear-groups --inh-caps=-all --)
    fi
    chown -R "$os_user:$(id -g "$os_user")" "$dir"
  fi
  if [ ! -d "$dir/data/mysql" ]; then
    mkdir -p "$dir/data"
    [ "$os_user" = root ] || chown "$os_user:$(id -g "$os_user")" "$dir/data"
    "${as_user[@]}" "$installer" --no-defaults --datadir="$dir/data" --user="$os_user" \
      --auth-root-authentication-method=normal >"$dir/install.log" 2>&1
  fi
  # A temporary directory of its own: a shared /tmp cleaned by something else would break
  # the server's internal temporary tables.
  mkdir -p "$dir/tmp"
  [ "$os_user" = root ] || chown "$os_user:$(id -g "$os_user")" "$dir/tmp"
  "${as_user[@]}" "$server" --no-defaults --datadir="$dir/data" --user="$os_user" --socket="$dir/sock" --port="$port" \
    --tmpdir="$dir/tmp" \
    --bind-address=127.0.0.1 --secure-file-priv= --pid-file="$dir/pid" --log-error="$dir/err.log" \
    --innodb-buffer-pool-size=128M --innodb-flush-log-at-trx-commit=2 --max-connections=500 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci ${VELTARO_MARIADB_ARGS:-} \
    </dev/null >/dev/null 2>&1 &
  for _ in $(seq 1 120); do
    if [ -S "$dir/sock" ] && python3 - "$port" <<'PY' 2>/dev/null
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1)
s.close()
PY
    then
      break
    fi
    sleep 0.5
  done
  client=$(find_bin mariadb mysql)
  "$client" --no-defaults --socket="$dir/sock" -uroot -e \
    "DROP USER IF EXISTS ''@'localhost'; DROP USER IF EXISTS ''@'$(hostname)'; SELECT 1;" >/dev/null
  cat >"$dir/env" <<ENV
export VELTARO_TEST_DB_HOST=127.0.0.1
export VELTARO_TEST_DB_PORT=$port
export VELTARO_TEST_DB_USER=root
export VELTARO_TEST_DB_PASSWORD=
export VELTARO_TEST_DB_SOCKET=$dir/sock
export VELTARO_TEST_DB_DIR=$dir
ENV
  echo "MariaDB running on 127.0.0.1:$port (data in $dir/data)"
  ;;
stop)
  if [ -f "$dir/pid" ]; then
    pid=$(cat "$dir/pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 60); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.5
    done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/pid"
  fi
  ;;
*)
  echo "usage: mariadb.sh start|stop DIR [PORT]" >&2
  exit 2
  ;;
esac
