#!/usr/bin/env python3
"""Runs the Veltaro benchmarks end to end (bash bench/run.sh calls this; see the README).

Everything runs in a temporary directory: a private MariaDB (tests/mariadb.sh), the database
"bench" with the real corpus as profile 1 and the synthetic corpus as profile 2, and a qvserver
with its own configuration, index and log. The synthetic lessons are added to profile 2 in
stages (by default 10 %, 30 % and 100 % of --synthetic); at each stage the whole profile is
indexed three ways and searched three ways:

  indexing  server:     a REBUILD_PROFILE_INDEXES event, from the queue row to "Completed."
                        in the server's log; peak memory = VmHWM of qvserver during it
            MariaDB:    ALTER TABLE ... ADD FULLTEXT on the lesson and comment tables
            in-process: bench_index bulk, one CLucene writer (the library's own limit)
  search    server:     bench_search --engine http (raw HTTP /search)
            MariaDB:    bench_search --engine sql (MATCH ... AGAINST IN BOOLEAN MODE)
            in-process: bench_search --engine lucene (a searcher kept open)

at 1 client at every stage (the latency plot) and at 1 and 7 clients at the last stage, and
at the end lesson updates through the queue (LESSON_UPDATE events) beside single-row UPDATEs
on the FULLTEXT table and updates through the index store in-process. Results go to
OUT/results.md, OUT/results.json, OUT/latency.png and standard output.
"""

import argparse
import json
import os
import platform
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The searching user, 5002, is an editor of profile 1 (a role with private-section access: the
# whole profile) and a reader of profile 2 (only the lessons below root 1), so the access part
# of the query holds both kinds of clause. User 5001, an editor of both, is the second user:
# one pass of the mix at every stage.
USER = "5002"
ACCESS = "1:T,2:F"
OTHER = "5001"


def log(message):
    print(f"[bench {time.strftime('%H:%M:%S')}] {message}", flush=True)


class Database:
    def __init__(self, directory):
        self.directory = directory
        subprocess.run(["bash", os.path.join(ROOT, "tests", "mariadb.sh"), "start", directory], check=True,
                       stdout=subprocess.DEVNULL)
        env = {}
        with open(os.path.join(directory, "env")) as f:
            for line in f:
                key, _, value = line.replace("export ", "").strip().partition("=")
                env[key] = value
        self.port = env["VELTARO_TEST_DB_PORT"]
        self.socket = env["VELTARO_TEST_DB_SOCKET"]
        with open(os.path.join(directory, "pid")) as f:
            self.pid = int(f.read().strip())
        self.name = "bench"

    def run(self, sql, database=True):
        command = ["mariadb", "--no-defaults", f"--socket={self.socket}", "-uroot", "-N", "-B",
                   "--default-character-set=utf8mb4"]
        if database:
            command.append(self.name)
        result = subprocess.run(command, input=sql, text=True, capture_output=True)
        if result.returncode != 0:
            raise RuntimeError(f"SQL failed: {result.stderr.strip()}\n{sql[:500]}")
        return result.stdout

    def value(self, sql):
        return self.run(sql).strip()

    def timed(self, sql):
        start = time.monotonic()
        self.run(sql)
        return time.monotonic() - start

    def stop(self):
        subprocess.run(["bash", os.path.join(ROOT, "tests", "mariadb.sh"), "stop", self.directory])

    def db_options(self):
        return ["--db-host", f"127.0.0.1:{self.port}", "--db-user", "root", "--db-password", "",
                "--db-name", self.name]


def peak_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    """Starts VmHWM again from the current resident size (Linux: clear_refs 5)."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def http_get(port, path, timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.0\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data.decode("utf-8", "replace").partition("\r\n\r\n")[2]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, binary, database, root, pause_ms, linger_ms):
        self.root = root
        for sub in ("bin", "conf", "logs", "index", "backups", "attachments"):
            os.makedirs(os.path.join(root, sub), exist_ok=True)
        self.port = free_port()
        with open(os.path.join(root, "conf", "veltaro.conf"), "w") as f:
            f.write(f"db.host=127.0.0.1:{database.port}\ndb.user=root\ndb.password=\ndb.name={database.name}\n"
                    f"qvserver.host=127.0.0.1\nqvserver.port={self.port}\n")
        rows = ", ".join(f"('directory.{key}', '{os.path.join(root, folder)}')" for key, folder in
                         (("logs", "logs"), ("search_index", "index"), ("backups", "backups"),
                          ("attachments", "attachments")))
        database.run(f"REPLACE INTO settings (NAME, VALUE) VALUES {rows}, ('queue.pause_ms', '{pause_ms}'), "
                     f"('qvserver.linger_ms', '{linger_ms}');")
        self.binary = binary
        self.database = database
        self.log_path = os.path.join(root, "logs", "qvserver")
        self.log_offset = 0
        self.process = None

    def start(self):
        out = open(os.path.join(self.root, "server.out"), "w")
        self.process = subprocess.Popen([self.binary, "start"], cwd=os.path.join(self.root, "bin"),
                                        stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("qvserver ended at start; see " + os.path.join(self.root, "server.out"))
            try:
                if http_get(self.port, "/status", 2) == "OK":
                    break
            except OSError:
                pass
            time.sleep(0.1)
        else:
            raise RuntimeError("qvserver did not answer /status")
        self.wait_for("Completed.", 60)  # the start-up task finds the queue empty

    def new_log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                f.seek(self.log_offset)
                text = f.read()
                self.log_offset = f.tell()
                return text
        except FileNotFoundError:
            return ""

    def wait_for(self, part, timeout):
        """Waits for `part` in the log lines written since the last call; returns the new text."""
        seen = ""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            seen += self.new_log()
            if part in seen:
                return seen
            if self.process.poll() is not None:
                raise RuntimeError("qvserver ended; see " + self.log_path)
            time.sleep(0.02)
        raise RuntimeError(f"no '{part}' in the server log within {timeout} s")

    def events(self, rows, timeout):
        """Queues the events (type, message) and times them from the queue to "Completed."."""
        self.new_log()
        reset_peak(self.process.pid)
        values = ", ".join(f"('bench-{time.time_ns()}-{i}', '{kind}', '{message}', NOW())"
                           for i, (kind, message) in enumerate(rows))
        start = time.monotonic()
        self.database.run(f"INSERT INTO process_events_queue (GUID, EVENT_TYPE, MESSAGE, ENTRY_DATE_TIME) "
                          f"VALUES {values};")
        http_get(self.port, "/index_request")
        text = self.wait_for("Completed.", timeout)
        seconds = time.monotonic() - start
        failed = text.count("An error occurred while processing the following event")
        return seconds, peak_kb(self.process.pid), failed

    def stop(self):
        if self.process and self.process.poll() is None:
            subprocess.run([self.binary, "stop"], cwd=os.path.join(self.root, "bin"),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def run_json(command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{os.path.basename(command[0])} failed: {result.stderr.strip()}")
    return json.loads(result.stdout.strip().splitlines()[-1])


def query_file(path, mixes, variants=None):
    """The fixed mix: every text of every kind, relevance and newest first, pages 1 and 5."""
    lines = []
    for queries in mixes:
        for kind in ("one", "two", "prefix", "title"):
            for text in queries[kind][:variants]:
                for sort in ("0", "1"):
                    for page in ("1", "5"):
                        lines.append(f"{text}\t{sort}\t{page}\t{kind}")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return len(lines)


def load_tsv(database, folder, pid):
    files = (("infobase.tsv", f"infobase_{pid}", "(ID, PID, C_C, LOC, LABEL, LESSON_BODY, CREATED_BY, "
                                                  "LAST_UPDATE_BY, CREATED_ON, LAST_UPDATE_ON)"),
             ("labels.tsv", f"infobase_labels_{pid}", "(LESSON_ID, LABEL_ID)"),
             ("comments.tsv", f"comments_{pid}", "(ID, LESSON_ID, POSTED_BY, POSTED_COMMENT, POSTED_DATE_TIME, "
                                                 "MODIFIED_DATE_TIME)"))
    for name, table, columns in files:
        database.run(f"LOAD DATA INFILE '{os.path.join(folder, name)}' INTO TABLE {table} "
                     f"CHARACTER SET utf8mb4 {columns};")


def fmt(value, digits=1):
    if value is None:
        return "-"
    if isinstance(value, str):
        return value
    if abs(value) >= 100:
        return f"{value:,.0f}"
    return f"{value:.{digits}f}"


def ratio(a, b):
    return a / b if a and b else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--synthetic", type=int, default=10000, help="synthetic lessons (default 10000)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--corpus", default="/usr/share/doc/python3.11/html", help="directory of HTML pages")
    parser.add_argument("--out", default=None, help="results folder (default bench/results/<timestamp>)")
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--stages", default="0.1,0.3,1", help="fractions of --synthetic indexed in turn")
    parser.add_argument("--seconds", type=float, default=6, help="seconds per search measurement")
    parser.add_argument("--updates", type=int, default=20, help="LESSON_UPDATE events for the event measure")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    parser.add_argument("--pause-ms", type=int, default=0,
                        help="the server's queue.pause_ms, the pause after each event (default 0; the server's own "
                             "default is 500)")
    parser.add_argument("--linger-ms", type=int, default=100,
                        help="the server's qvserver.linger_ms, the wait before each answer's close (default 100, "
                             "the server's own)")
    args = parser.parse_args()

    stamp = time.strftime("%Y%m%d-%H%M%S")
    out = os.path.abspath(args.out or os.path.join(HERE, "results", stamp))
    os.makedirs(out, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="veltaro-bench-")
    began = time.monotonic()
    qvserver = os.path.join(args.build, "qvserver")
    bench_search = os.path.join(args.build, "bench", "bench_search")
    bench_index = os.path.join(args.build, "bench", "bench_index")
    stages = sorted({max(1, round(float(f) * args.synthetic)) for f in args.stages.split(",")})

    log(f"corpora into {tmp}/corpus")
    real_dir, syn_dir = os.path.join(tmp, "corpus", "real"), os.path.join(tmp, "corpus", "synthetic")
    subprocess.run([sys.executable, os.path.join(HERE, "corpus.py"), "real", "--dir", args.corpus, "--out",
                    real_dir, "--seed", str(args.seed)], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([sys.executable, os.path.join(HERE, "corpus.py"), "synthetic", "--count", str(args.synthetic),
                    "--out", syn_dir, "--seed", str(args.seed)], check=True, stdout=subprocess.DEVNULL)
    real_stats = json.load(open(os.path.join(real_dir, "stats.json")))
    syn_stats = json.load(open(os.path.join(syn_dir, "stats.json")))
    real_queries = json.load(open(os.path.join(real_dir, "queries.json")))
    syn_queries = json.load(open(os.path.join(syn_dir, "queries.json")))

    database = Database(os.path.join(tmp, "db"))
    server = None
    results = {"machine": {}, "corpora": {"real": real_stats, "synthetic": syn_stats}, "stages": [],
               "concurrency": [], "events": {}}
    try:
        log("database")
        database.run(f"DROP DATABASE IF EXISTS {database.name}; CREATE DATABASE {database.name} "
                     f"CHARACTER SET utf8mb4;", database=False)
        database.run(open(os.path.join(ROOT, "sql", "schema.sql")).read())
        tables = open(os.path.join(ROOT, "sql", "profile-tables.sql")).read()
        for pid in ("1", "2", "stage"):
            database.run(tables.replace("_PID ", f"_{pid} "))
        database.run("INSERT INTO profiles (ID, NAME, STATUS) VALUES (1, 'Python documentation', 'ACTIVE'), "
                     "(2, 'Synthetic', 'ACTIVE');"
                     "INSERT INTO roles (ID, NAME, PRIVATE_SECTION_ACCESS) VALUES (1, 'editor', 'T'), (2, 'reader', 'F');"
                     f"INSERT INTO profile_user_role (USER_ID, PROFILE_ID, ROLE_ID) VALUES ({USER}, 1, 1), ({USER}, 2, 2), "
                     f"({OTHER}, 1, 1), ({OTHER}, 2, 1);")
        load_tsv(database, real_dir, "1")
        load_tsv(database, syn_dir, "stage")
        database.run("INSERT INTO infobase_2 SELECT * FROM infobase_stage WHERE ID < 100;"
                     # The user's second profile is searched from the first stage on.
                     "ALTER TABLE infobase_2 ADD FULLTEXT ft_lesson (LABEL, LESSON_BODY);"
                     "ALTER TABLE comments_2 ADD FULLTEXT ft_comment (POSTED_COMMENT);")

        server = Server(qvserver, database, os.path.join(tmp, "server"), args.pause_ms,
                        args.linger_ms)
        results["events"]["pause_ms"] = args.pause_ms
        results["events"]["linger_ms"] = args.linger_ms
        server.start()
        log(f"qvserver on port {server.port}")

        plan = [("real", "1", real_stats["lessons"], 0)] + [("synthetic", "2", n, n) for n in stages]
        loaded = 0
        index_docs = 0
        for corpus, pid, lessons, synthetic_count in plan:
            stage = {"corpus": corpus, "profile": pid, "lessons": lessons}
            if corpus == "synthetic":
                database.run(
                    f"ALTER TABLE infobase_2 DROP INDEX IF EXISTS ft_lesson;"
                    f"ALTER TABLE comments_2 DROP INDEX IF EXISTS ft_comment;"
                    f"INSERT INTO infobase_2 SELECT * FROM infobase_stage WHERE ID >= {100 + loaded} AND ID < {100 + lessons};"
                    f"INSERT INTO infobase_labels_2 SELECT * FROM infobase_labels_stage WHERE LESSON_ID >= {100 + loaded} "
                    f"AND LESSON_ID < {100 + lessons};"
                    f"INSERT INTO comments_2 SELECT * FROM comments_stage WHERE LESSON_ID >= {100 + loaded} "
                    f"AND LESSON_ID < {100 + lessons};"
                    "UPDATE infobase_2 p LEFT JOIN (SELECT PID, COUNT(*) AS n FROM infobase_2 GROUP BY PID) c "
                    "ON c.PID = p.ID SET p.C_C = COALESCE(c.n, 0);")
                loaded = lessons
            comments = int(database.value(f"SELECT COUNT(*) FROM comments_{pid};"))
            stage["comments"] = comments
            log(f"{corpus}: {lessons} lessons, {comments} comments: server rebuild")
            seconds, peak, failed = server.events([("REBUILD_PROFILE_INDEXES", f"profile_id={pid}")],
                                                  timeout=7200)
            stage["server"] = {"seconds": seconds, "lessons_per_s": lessons / seconds,
                               "docs_per_s": (lessons + comments) / seconds, "peak_mb": peak / 1024,
                               "failed_events": failed}

            log(f"{corpus}: MariaDB ADD FULLTEXT")
            reset_peak(database.pid)
            ft = database.timed(f"ALTER TABLE infobase_{pid} ADD FULLTEXT ft_lesson (LABEL, LESSON_BODY);")
            ft += database.timed(f"ALTER TABLE comments_{pid} ADD FULLTEXT ft_comment (POSTED_COMMENT);")
            stage["mariadb"] = {"seconds": ft, "lessons_per_s": lessons / ft, "docs_per_s": (lessons + comments) / ft,
                                "peak_mb": peak_kb(database.pid) / 1024}

            log(f"{corpus}: in-process bulk load")
            bulk_dir = os.path.join(tmp, f"bulk-{pid}")
            shutil.rmtree(bulk_dir, ignore_errors=True)
            os.makedirs(bulk_dir)
            bulk = run_json([bench_index, "bulk", "--profile", pid, "--index", bulk_dir] + database.db_options())
            stage["inprocess"] = {"seconds": bulk["seconds"], "writer_seconds": bulk["writer_seconds"],
                                  "lessons_per_s": bulk["lessons_per_s"], "docs_per_s": bulk["docs_per_s"],
                                  "peak_mb": bulk["vmhwm_kb"] / 1024}
            if corpus == "real":
                index_docs = lessons + comments
                real_docs = index_docs
            else:
                index_docs = real_docs + lessons + comments
            stage["index_docs"] = index_docs

            mixes = [real_queries] + ([syn_queries] if corpus == "synthetic" else [])
            queries = os.path.join(tmp, f"queries-{corpus}-{lessons}.tsv")
            stage["queries"] = query_file(queries, mixes)
            last = (corpus, lessons) == (plan[-1][0], plan[-1][2])
            stage["search"] = {}
            for clients in ((1, 7) if last else (1,)):
                for engine in ("http", "sql", "lucene"):
                    log(f"{corpus}: search {engine}, {clients} client(s)")
                    command = [bench_search, "--engine", engine, "--queries", queries, "--clients", str(clients),
                               "--seconds", str(args.seconds), "--user", USER, "--port", str(server.port),
                               "--index", os.path.join(server.root, "index"), "--access", ACCESS]
                    command += database.db_options()
                    stage["search"][f"{engine}-{clients}"] = run_json(command)
            # The other user: one pass of a smaller mix over HTTP.
            probe = os.path.join(tmp, f"probe-{corpus}-{lessons}.tsv")
            query_file(probe, mixes, variants=1)
            command = [bench_search, "--engine", "http", "--queries", probe, "--clients", "1", "--seconds", "0",
                       "--user", OTHER, "--port", str(server.port)]
            stage["other_user"] = run_json(command)
            results["stages"].append(stage)

        log(f"events: {args.updates} LESSON_UPDATE")
        ids = [int(x) for x in database.value("SELECT ID FROM infobase_2 WHERE ID >= 100 ORDER BY ID;").split()]
        pick = random.Random(args.seed)
        rows = [("LESSON_UPDATE", f"profile_id=2\\nitem_id={pick.choice(ids)}") for _ in range(args.updates)]
        seconds, _, failed = server.events(rows, timeout=600)
        results["events"]["server"] = {"updates": args.updates, "seconds": seconds,
                                       "updates_per_s": args.updates / seconds, "failed_events": failed}
        sql_updates = run_json([bench_index, "sql-updates", "--profile", "2", "--count", str(args.updates * 10)]
                               + database.db_options())
        results["events"]["mariadb"] = sql_updates
        store = run_json([bench_index, "store-updates", "--profile", "2", "--count", str(args.updates * 5),
                          "--index", os.path.join(tmp, "bulk-2")] + database.db_options())
        results["events"]["inprocess"] = store
    finally:
        if server:
            server.stop()
        database.stop()
        if not args.keep:
            shutil.rmtree(tmp, ignore_errors=True)
        else:
            log(f"kept {tmp}")

    cpu = "unknown"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    results["machine"] = {"nproc": len(os.sched_getaffinity(0)), "cpu": cpu, "kernel": platform.release(),
                          "synthetic": args.synthetic, "seed": args.seed, "stages": stages,
                          "seconds_per_measure": args.seconds, "wall_seconds": time.monotonic() - began}
    report(results, out)


def report(results, out):
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    m = results["machine"]
    md = [f"# Veltaro benchmark, {time.strftime('%Y-%m-%d %H:%M')}", "",
          f"Machine: {m['nproc']} CPUs usable ({m['cpu']}), Linux {m['kernel']}. Synthetic lessons: {m['synthetic']} "
          f"(seed {m['seed']}, stages {', '.join(map(str, m['stages']))}); real corpus: "
          f"{results['corpora']['real']['lessons']} lessons from {results['corpora']['real'].get('pages', '?')} pages. "
          f"Run time {m['wall_seconds'] / 60:.1f} min.", "",
          "## Whole-profile indexing", "",
          "| corpus | lessons | comments | server s | server lessons/s | server peak MB | MariaDB FULLTEXT s | "
          "MariaDB lessons/s | in-process s | in-process lessons/s | in-process peak MB |",
          "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for s in results["stages"]:
        md.append(f"| {s['corpus']} | {s['lessons']} | {s['comments']} | {fmt(s['server']['seconds'])} | "
                  f"{fmt(s['server']['lessons_per_s'])} | {fmt(s['server']['peak_mb'])} | "
                  f"{fmt(s['mariadb']['seconds'])} | {fmt(s['mariadb']['lessons_per_s'])} | "
                  f"{fmt(s['inprocess']['seconds'])} | {fmt(s['inprocess']['lessons_per_s'])} | "
                  f"{fmt(s['inprocess']['peak_mb'])} |")
    md += ["", "## Search", "",
           "p50/p99 in milliseconds; throughput in searches per second. Index size = documents in the "
           "server's index (lessons and comments of both profiles).", "",
           "| index docs | clients | server p50 | server p99 | server /s | MariaDB p50 | MariaDB p99 | MariaDB /s | "
           "in-process p50 | in-process p99 | in-process /s | mean hits | errors |",
           "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for s in results["stages"]:
        for clients in (1, 7):
            if f"http-{clients}" not in s["search"]:
                continue
            h, q, l = (s["search"][f"{e}-{clients}"] for e in ("http", "sql", "lucene"))
            md.append(f"| {s['index_docs']} | {clients} | {fmt(h['p50_ms'], 2)} | {fmt(h['p99_ms'], 2)} | "
                      f"{fmt(h['throughput'])} | {fmt(q['p50_ms'], 2)} | {fmt(q['p99_ms'], 2)} | {fmt(q['throughput'])} | "
                      f"{fmt(l['p50_ms'], 2)} | {fmt(l['p99_ms'], 2)} | {fmt(l['throughput'])} | "
                      f"{h['mean_total']:.0f}/{q['mean_total']:.0f}/{l['mean_total']:.0f} | "
                      f"{h['errors']}/{q['errors']}/{l['errors']} |")
    md += ["", f"Second user ({OTHER}, private-section access in both profiles, so the access part is two "
           "profile terms): one pass of a smaller mix (one text per kind) over HTTP, 1 client.", "",
           "| index docs | searches | failed | server p50 | server p99 |", "|---:|---:|---:|---:|---:|"]
    for s in results["stages"]:
        p = s.get("other_user")
        if p:
            md.append(f"| {s['index_docs']} | {p['requests']} | {p['errors']} | {fmt(p['p50_ms'], 2)} | "
                      f"{fmt(p['p99_ms'], 2)} |")
    last = results["stages"][-1]
    md += ["", f"p50 by kind of query at {last['index_docs']} documents, 1 client (ms; /score: by relevance, "
           "/date: newest first):", "",
           "| query | server | MariaDB | in-process |", "|---|---:|---:|---:|"]
    classes = [s["search"]["http-1"].get("classes", {}) for s in (last,)][0]
    for name in sorted(classes):
        row = [last["search"][f"{e}-1"].get("classes", {}).get(name) for e in ("http", "sql", "lucene")]
        md.append(f"| {name} | " + " | ".join(fmt(v, 2) for v in row) + " |")
    ev = results["events"]
    md += ["", "## Lesson updates", "",
           "| path | updates | seconds | updates/s |", "|---|---:|---:|---:|",
           f"| server: LESSON_UPDATE events through the queue | {ev['server']['updates']} | "
           f"{fmt(ev['server']['seconds'])} | {fmt(ev['server']['updates_per_s'], 2)} |",
           f"| MariaDB: UPDATE on the FULLTEXT table | {ev['mariadb']['updates']} | {fmt(ev['mariadb']['seconds'], 2)} | "
           f"{fmt(ev['mariadb']['updates_per_s'])} |",
           f"| in-process: delete + add through the index store | {ev['inprocess']['updates']} | "
           f"{fmt(ev['inprocess']['seconds'], 2)} | {fmt(ev['inprocess']['updates_per_s'])} |",
           "", f"The queue handles one event per task with a pause of {ev['pause_ms']} ms after each "
           "(`queue.pause_ms`; the server's default of 500 ms caps it below 2 updates per second); answers are "
           f"closed {ev.get('linger_ms', 100)} ms after they are written (`qvserver.linger_ms`), which the "
           "task's own /index_request does not wait for.",
           ""]
    real = results["stages"][0]
    md += ["## Ratios (server / alternative)", "",
           "Indexing: lessons per second (above 1: the server is faster). Search p50: latency (above 1: the "
           "server is slower). Search throughput: searches per second (above 1: the server is faster).", "",
           "| measure | server / MariaDB | server / in-process |", "|---|---:|---:|"]
    for s, name in ((real, "real corpus"), (last, f"synthetic {last['lessons']}")):
        md.append(f"| indexing, {name} | {fmt(ratio(s['server']['lessons_per_s'], s['mariadb']['lessons_per_s']), 3)} | "
                  f"{fmt(ratio(s['server']['lessons_per_s'], s['inprocess']['lessons_per_s']), 3)} |")
    for clients in (1, 7):
        h, q, l = (last["search"][f"{e}-{clients}"] for e in ("http", "sql", "lucene"))
        md.append(f"| search p50, {clients} client(s) | {fmt(ratio(h['p50_ms'], q['p50_ms']), 3)} | "
                  f"{fmt(ratio(h['p50_ms'], l['p50_ms']), 3)} |")
        md.append(f"| search throughput, {clients} client(s) | {fmt(ratio(h['throughput'], q['throughput']), 3)} | "
                  f"{fmt(ratio(h['throughput'], l['throughput']), 3)} |")
    md.append(f"| lesson updates per second | {fmt(ratio(ev['server']['updates_per_s'], ev['mariadb']['updates_per_s']), 4)} | "
              f"{fmt(ratio(ev['server']['updates_per_s'], ev['inprocess']['updates_per_s']), 4)} |")
    text = "\n".join(md) + "\n"
    with open(os.path.join(out, "results.md"), "w") as f:
        f.write(text)
    plot(results, out)
    print()
    print(text)
    print(f"Results in {out}")


def plot(results, out):
    data = os.path.join(out, "latency.dat")
    with open(data, "w") as f:
        f.write("# index_docs server_p50 mariadb_p50 inprocess_p50 server_p99 mariadb_p99 inprocess_p99\n")
        for s in results["stages"]:
            h, q, l = (s["search"][f"{e}-1"] for e in ("http", "sql", "lucene"))
            f.write(f"{s['index_docs']} {h['p50_ms']} {q['p50_ms']} {l['p50_ms']} "
                    f"{h['p99_ms']} {q['p99_ms']} {l['p99_ms']}\n")
    if not shutil.which("gnuplot"):
        log("gnuplot not found: no latency.png")
        return
    script = f"""set terminal pngcairo size 900,560 noenhanced
set output '{os.path.join(out, "latency.png")}'
set title 'Search latency against index size (1 client)'
set xlabel 'documents in the index (lessons and comments)'
set ylabel 'milliseconds'
set logscale y
set key top left
set grid
plot '{data}' using 1:2 with linespoints lw 2 lc 1 title 'server p50 (HTTP)', \\
     '' using 1:3 with linespoints lw 2 lc 2 title 'MariaDB FULLTEXT p50', \\
     '' using 1:4 with linespoints lw 2 lc 3 title 'in-process CLucene p50', \\
     '' using 1:5 with lines dt 2 lc 1 title 'server p99', \\
     '' using 1:6 with lines dt 2 lc 2 title 'MariaDB p99', \\
     '' using 1:7 with lines dt 2 lc 3 title 'in-process p99'
"""
    result = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if result.returncode != 0:
        log("gnuplot failed: " + result.stderr.strip())


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--report":
        # Re-renders a results folder from its results.json.
        folder = sys.argv[2]
        report(json.load(open(os.path.join(folder, "results.json"))), folder)
    else:
        main()
