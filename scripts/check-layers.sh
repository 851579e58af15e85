#!/usr/bin/env bash
# Fails when an include under src/ climbs a floor. The floors, from the ground up:
#   base -> db -> tree -> index -> backup -> events | protocol -> server -> main.cpp
# A file may include its own folder and the folders below it; events and protocol stand
# side by side and may not include each other. The libraries' headers belong to the floor
# that wraps them: MariaDB to db/, CLucene and Tidy to index/, libzip to backup/, log4cxx
# and curl to base/, systemd to server/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# shellcheck disable=SC2016
mapfile -t files < <(find src -name '*.h' -o -name '*.cpp' | sort)
awk '
BEGIN {
    rank["base"] = 0; rank["db"] = 1; rank["tree"] = 2; rank["index"] = 3; rank["backup"] = 4
    rank["events"] = 5; rank["protocol"] = 5; rank["server"] = 6; rank["main.cpp"] = 7
    # The folder that owns each library header prefix.
    owner["mysql.h"] = "db"; owner["mariadb/"] = "db"; owner["CLucene"] = "index"
    owner["tidy/"] = "index"; owner["zip.h"] = "backup"; owner["log4cxx/"] = "base"
    owner["curl/"] = "base"; owner["systemd/"] = "server"
    failures = 0
}
FNR == 1 {
    split(FILENAME, path, "/")
    floor = path[2]
    if (!(floor in rank)) {
        printf "%s: src/%s/ is not a floor; add it to scripts/check-layers.sh and docs/architecture.md\n", FILENAME, floor
        failures++
        nextfile
    }
}
/^[ \t]*#[ \t]*include[ \t]*[<"]/ {
    line = $0
    sub(/^[ \t]*#[ \t]*include[ \t]*/, "", line)
    quote = substr(line, 1, 1)
    target = substr(line, 2)
    sub(/[">].*$/, "", target)
    bad = ""
    if (quote == "\"") {
        slash = index(target, "/")
        if (slash == 0) next
        to = substr(target, 1, slash - 1)
        if (!(to in rank)) next
        if (rank[to] > rank[floor])
            bad = to "/ is above " floor "/"
        else if (rank[to] == rank[floor] && to != floor)
            bad = to "/ and " floor "/ may not include each other"
    } else {
        for (prefix in owner) {
            if (index(target, prefix) == 1 && owner[prefix] != floor) {
                bad = "<" target "> belongs to " owner[prefix] "/"
                break
            }
        }
    }
    if (bad == "") next
    printf "%s:%d: includes %s: %s\n", FILENAME, FNR, target, bad
    failures++
}
END {
    if (failures > 0) {
        printf "%d include(s) climb a floor (see docs/architecture.md)\n", failures
        exit 1
    }
}' "${files[@]}"
