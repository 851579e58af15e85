#!/usr/bin/env bash
# Opens a mariadb client on the local-run database (the one scripts/run.sh created under
# var/db). Extra arguments go to the client, e.g.: bash scripts/shell.sh -e 'SELECT * FROM settings'
# When the local MariaDB is not running, it is started for the session and stopped after it.
# shellcheck disable=SC2317  # the trap handlers are reached through trap only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
db_dir=$root/var/db

if [ ! -f "$db_dir/loaded" ] || [ ! -f "$db_dir/port" ]; then
  echo "shell.sh: no local database yet; run bash scripts/run.sh once first" >&2
  exit 1
fi

started=0
if ! { [ -f "$db_dir/pid" ] && kill -0 "$(cat "$db_dir/pid")" 2>/dev/null && [ -S "$db_dir/sock" ]; }; then
  rm -f "$db_dir/pid"
  setsid -w bash "$root/tests/mariadb.sh" start "$db_dir" "$(cat "$db_dir/port")" </dev/null >/dev/null
  started=1
fi
stop_db() {
  if [ "$started" = 1 ]; then bash "$root/tests/mariadb.sh" stop "$db_dir" || true; fi
}
trap stop_db EXIT

status=0
mariadb --no-defaults --socket="$db_dir/sock" -uroot --default-character-set=utf8mb4 veltaro "$@" || status=$?
exit "$status"
