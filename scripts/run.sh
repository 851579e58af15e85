#!/usr/bin/env bash
# Runs the server locally on a private MariaDB with the sample knowledge base.
#   bash scripts/run.sh                 control port 8765
#   VELTARO_PORT=9000 bash scripts/run.sh
#
# Everything lives under var/ in the checkout and is kept between runs:
#   var/db/           the MariaDB data directory, socket and error log (port in var/db/port)
#   var/conf/         veltaro.conf, rewritten on every run
#   var/bin/          the server's working directory (it reads ../conf/veltaro.conf)
#   var/logs/ var/index/ var/backups/ var/attachments/   the four directory settings
# The database "veltaro" is created and loaded once (schema, profile tables, sample data);
# delete var/ to start again from scratch.
#
# Stop with Ctrl-C, or from another shell: cd var/bin && ./qvserver stop
# Either way the server stops in order and then the MariaDB server is stopped too.
# shellcheck disable=SC2317  # the trap handlers are reached through trap only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

server_port=${VELTARO_PORT:-8765}
var=$root/var
db_dir=$var/db
db_name=veltaro
db_user=veltaro
# A local development database bound to 127.0.0.1 only: the password is no secret.
db_password=veltaro-local

bash scripts/install-deps.sh run

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target qvserver

mkdir -p "$var"/{bin,conf,logs,index,backups,attachments} "$db_dir"
ln -sfn ../../build/qvserver "$var/bin/qvserver"

port_is_free() {
  python3 - "$1" <<'PY'
import socket, sys
s = socket.socket()
# Connections of an earlier run in TIME_WAIT do not make the port busy for MariaDB either.
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)
finally:
    s.close()
PY
}

mysql_root() {
  mariadb --no-defaults --socket="$db_dir/sock" -uroot --default-character-set=utf8mb4 "$@"
}

db_running() {
  [ -f "$db_dir/pid" ] && kill -0 "$(cat "$db_dir/pid")" 2>/dev/null && [ -S "$db_dir/sock" ] &&
    mysql_root -e 'SELECT 1' >/dev/null 2>&1
}

# The database port: 3407 unless it is taken on the first run; remembered afterwards.
if [ -f "$db_dir/port" ]; then
  db_port=$(cat "$db_dir/port")
else
  db_port=3407
  if ! port_is_free "$db_port"; then
    db_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
  fi
  echo "$db_port" >"$db_dir/port"
fi

started_db=0
server_pid=
stop_requests=0
got_signal=0

cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ "$started_db" = 1 ]; then
    echo "run.sh: stopping MariaDB"
    bash "$root/tests/mariadb.sh" stop "$db_dir" || true
  fi
}
request_stop() {
  got_signal=1
  stop_requests=$((stop_requests + 1))
  if [ -z "$server_pid" ]; then
    exit 130
  fi
  if [ "$stop_requests" -gt 1 ]; then
    echo "run.sh: stopping the server by signal"
    kill -TERM "$server_pid" 2>/dev/null || true
    return
  fi
  echo "run.sh: stopping the server (qvserver stop)"
  if ! (cd "$var/bin" && ../../build/qvserver stop); then
    # Not listening yet (for example still waiting for the database): end it by signal.
    kill -TERM "$server_pid" 2>/dev/null || true
  fi
}

trap cleanup EXIT
trap request_stop INT TERM

if db_running; then
  # Another run (or scripts/shell.sh) owns it; leave it running when we end.
  echo "run.sh: MariaDB already running in $db_dir, reusing it"
else
  rm -f "$db_dir/pid"
  if ! port_is_free "$db_port"; then
    echo "run.sh: port $db_port (remembered in $db_dir/port) is taken; free it or edit that file" >&2
    exit 1
  fi
  started_db=1
  # Its own session: a Ctrl-C in this terminal must reach this script only, never mariadbd.
  setsid -w bash tests/mariadb.sh start "$db_dir" "$db_port" </dev/null
fi

# First run: the database, its account and the data. The marker lives beside the data so
# that deleting var/db starts the load again.
if [ ! -f "$db_dir/loaded" ]; then
  echo "run.sh: loading the schema and the sample knowledge base into '$db_name'"
  mysql_root -e "DROP DATABASE IF EXISTS $db_name"
  mysql_root -e "CREATE DATABASE $db_name CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
  # ALL on *.*: the backup writes table files (FILE) and the restore creates new databases.
  for host in localhost 127.0.0.1; do
    mysql_root -e "CREATE USER IF NOT EXISTS '$db_user'@'$host' IDENTIFIED BY '$db_password'"
    mysql_root -e "GRANT ALL PRIVILEGES ON *.* TO '$db_user'@'$host'"
  done
  mysql_root "$db_name" <sql/schema.sql
  profiles=$(sed -n 's/^-- profile ids: *//p' sql/sample-data.sql | head -n 1)
  if [ -z "$profiles" ]; then
    echo "run.sh: sql/sample-data.sql has no '-- profile ids:' line" >&2
    exit 1
  fi
  for pid in $profiles; do
    # Only the placeholder suffix of the table names, not the column PID.
    sed -E "s/_PID([^A-Za-z0-9_]|\$)/_${pid}\1/g" sql/profile-tables.sql | mysql_root "$db_name"
  done
  mysql_root "$db_name" <sql/sample-data.sql
  touch "$db_dir/loaded"
fi

# Written on every run, so that a moved checkout or another VELTARO_PORT takes effect.
cat >"$var/conf/veltaro.conf" <<CONF
# Written by scripts/run.sh on every run: edits are overwritten.
db.host=127.0.0.1:$db_port
db.user=$db_user
db.password=$db_password
db.name=$db_name
qvserver.host=127.0.0.1
qvserver.port=$server_port
CONF

sql_text() { printf "'%s'" "$(printf '%s' "$1" | sed "s/\\\\/\\\\\\\\/g; s/'/\\\\'/g")"; }
mysql_root "$db_name" -e "REPLACE INTO settings (NAME, VALUE) VALUES
  ('directory.logs', $(sql_text "$var/logs")),
  ('directory.search_index', $(sql_text "$var/index")),
  ('directory.backups', $(sql_text "$var/backups")),
  ('directory.attachments', $(sql_text "$var/attachments"))"

# No index yet (first run, or var/index deleted): queue a full rebuild unless one is waiting.
if ! compgen -G "$var/index/segments*" >/dev/null; then
  mysql_root "$db_name" -e "INSERT INTO process_events_queue (GUID, EVENT_TYPE, MESSAGE)
    SELECT 'run-sh-rebuild-$(date +%s)', 'REBUILD_ALL_INDEXES', NULL FROM DUAL
    WHERE NOT EXISTS (SELECT 1 FROM process_events_queue WHERE EVENT_TYPE='REBUILD_ALL_INDEXES')"
fi

echo "run.sh: qvserver on 127.0.0.1:$server_port, MariaDB on 127.0.0.1:$db_port, log in $var/logs/qvserver"
echo "run.sh: stop with Ctrl-C or: cd $var/bin && ./qvserver stop"
# Its own session as well: Ctrl-C goes to this script, which then asks the server to stop.
(cd "$var/bin" && exec setsid -w ../../build/qvserver start) </dev/null &
server_pid=$!

# A trapped signal ends the wait early (request_stop sets got_signal): wait again until the
# server itself has ended, then its own exit status is the result.
while :; do
  got_signal=0
  status=0
  wait "$server_pid" || status=$?
  [ "$got_signal" = 1 ] || break
done
server_pid=
echo "run.sh: qvserver ended with status $status"
exit "$status"
