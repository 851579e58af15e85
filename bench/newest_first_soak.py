#!/usr/bin/env python3
"""Newest first under load, run by hand (not part of the test command; see tests/RELIABILITY.md).

A private MariaDB and a qvserver in a temporary directory (the bench's own helpers), one
profile of --lessons lessons, then for --minutes: --clients clients searching newest first
(srt=1, pages 1-5) without pause, while one updater makes a random lesson the newest every
20-100 ms (its LAST_UPDATE_ON, a LESSON_UPDATE row, /index_request) and a whole-profile rebuild
is queued every --rebuild-seconds. Every page must be sorted newest first by its own record
lines. A server that dies is counted as a crash and started again, as systemd would.

  python3 bench/newest_first_soak.py --binary build/qvserver --minutes 10

Prints searches, pages out of order, failed searches (no answer or EMPTY), crashes and events.
Only loopback addresses are used; the run stops by itself.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the bench's Database and Server)

WORDS = ["routers", "switches", "firmware", "packets", "cables", "signals", "drivers", "kernels"]


def search(port, page):
    """The body of one newest-first search, or None when the server does not answer."""
    try:
        return bench.http_get(port, f"/search?qll=routers&srt=1&dsp=10&typ=0&lub=0&pg={page}&ds=0&liu=7&tf=0", 30)
    except OSError:
        return None


def in_order(body):
    times = []
    for line in body.split("\r\n"):
        fields = line.split("#")
        if fields[0] == "1" and len(fields) >= 6:
            times.append(fields[5])
        elif fields[0] == "2" and len(fields) >= 7:
            times.append(fields[6])
    return all(a >= b for a, b in zip(times, times[1:]))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(bench.ROOT, "build", "qvserver"))
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--clients", type=int, default=12)
    parser.add_argument("--lessons", type=int, default=3000)
    parser.add_argument("--rebuild-seconds", type=float, default=60)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    tmp = tempfile.mkdtemp(prefix="veltaro-soak-")
    database = bench.Database(os.path.join(tmp, "db"))
    server = None
    try:
        database.run(f"CREATE DATABASE {database.name} CHARACTER SET utf8mb4;", database=False)
        database.run(open(os.path.join(bench.ROOT, "sql", "schema.sql")).read())
        database.run(open(os.path.join(bench.ROOT, "sql", "profile-tables.sql")).read().replace("_PID ", "_5 "))
        database.run("INSERT INTO profiles (ID, NAME, STATUS) VALUES (5, 'Soak', 'ACTIVE');"
                     "INSERT INTO roles (ID, NAME, PRIVATE_SECTION_ACCESS) VALUES (1, 'editor', 'T');"
                     "INSERT INTO profile_user_role (USER_ID, PROFILE_ID, ROLE_ID) VALUES (7, 5, 1);")
        rows = []
        for i in range(args.lessons):
            words = " ".join(rng.choice(WORDS) for _ in range(12))
            minute = rng.randrange(60 * 24 * 365)
            stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(1577836800 + minute * 60))
            rows.append(f"({100 + i}, 1, 0, 'Lesson {100 + i}', '<p>routers {words}</p>', '1001', '1001', "
                        f"'{stamp}', '{stamp}')")
        for start in range(0, len(rows), 500):
            database.run("INSERT INTO infobase_5 (ID, PID, C_C, LABEL, LESSON_BODY, CREATED_BY, LAST_UPDATE_BY, "
                         "CREATED_ON, LAST_UPDATE_ON) VALUES " + ",".join(rows[start:start + 500]) + ";")
        server = bench.Server(os.path.abspath(args.binary), database, os.path.join(tmp, "server"), 0, 0)
        server.start()
        server.events([("REBUILD_PROFILE_INDEXES", "profile_id=5")], timeout=600)
        bench.log(f"qvserver on port {server.port}, {args.lessons} lessons indexed")

        counts = {"searches": 0, "unordered": 0, "failed": 0, "crashes": 0, "updates": 0, "rebuilds": 0}
        lock = threading.Lock()
        stop = threading.Event()
        running = threading.Event()
        running.set()
        examples = []

        def client(number):
            local = random.Random(args.seed * 100 + number)
            while not stop.is_set():
                running.wait()
                body = search(server.port, local.randint(1, 5))
                with lock:
                    counts["searches"] += 1
                    if body is None or not body.startswith("total:"):
                        counts["failed"] += 1
                    elif not in_order(body):
                        counts["unordered"] += 1
                        if len(examples) < 3:
                            examples.append(body[:400])

        def updater():
            # One mariadb client kept open: every update is two statements on its input.
            sql = subprocess.Popen(["mariadb", "--no-defaults", f"--socket={database.socket}", "-uroot",
                                    database.name], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
            newest = 1735689600  # 2025-01-01, later than every lesson
            last_rebuild = time.monotonic()
            while not stop.is_set():
                time.sleep(rng.uniform(0.02, 0.1))
                newest += 1
                stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(newest))
                item = 100 + rng.randrange(args.lessons)
                statements = (f"UPDATE infobase_5 SET LAST_UPDATE_ON='{stamp}' WHERE ID={item};"
                              f"INSERT INTO process_events_queue (GUID, EVENT_TYPE, MESSAGE, ENTRY_DATE_TIME) "
                              f"VALUES ('soak-{newest}', 'LESSON_UPDATE', 'profile_id=5\\nitem_id={item}', NOW());")
                if time.monotonic() - last_rebuild > args.rebuild_seconds:
                    last_rebuild = time.monotonic()
                    statements += ("INSERT INTO process_events_queue (GUID, EVENT_TYPE, MESSAGE, ENTRY_DATE_TIME) "
                                   f"VALUES ('soak-rebuild-{newest}', 'REBUILD_PROFILE_INDEXES', 'profile_id=5', NOW());")
                    with lock:
                        counts["rebuilds"] += 1
                sql.stdin.write(statements + "\n")
                sql.stdin.flush()
                with lock:
                    counts["updates"] += 1
                try:
                    bench.http_get(server.port, "/index_request", 5)
                except OSError:
                    pass
            sql.stdin.close()
            sql.wait()

        threads = [threading.Thread(target=client, args=(n,)) for n in range(args.clients)]
        threads.append(threading.Thread(target=updater))
        began = time.monotonic()
        for thread in threads:
            thread.start()
        end = began + args.minutes * 60
        next_report = began + 60
        while time.monotonic() < end:
            time.sleep(0.2)
            if server.process.poll() is not None:
                running.clear()
                with lock:
                    counts["crashes"] += 1
                bench.log(f"qvserver ended with {server.process.returncode}; starting it again")
                server.start()
                running.set()
            if time.monotonic() >= next_report:
                next_report += 60
                with lock:
                    bench.log(", ".join(f"{key} {value}" for key, value in counts.items()))
        stop.set()
        running.set()
        for thread in threads:
            thread.join()
        seconds = time.monotonic() - began
        with lock:
            summary = ", ".join(f"{key} {value}" for key, value in counts.items())
        print(f"newest-first soak: {args.clients} clients, {seconds:.0f} s, {args.lessons} lessons: {summary}")
        for example in examples:
            print("out of order:\n" + example)
    finally:
        if server:
            server.stop()
        database.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
