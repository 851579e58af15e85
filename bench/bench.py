#!/usr/bin/env python3
"""Runs the Veltaro benchmarks end to end (bash bench/run.sh calls this; see the README).

Everything runs in a temporary directory: a private MariaDB (tests/mariadb.sh), the database
"bench" with the real corpus as profile 1 and the synthetic corpus as profile 2, and a qvserver
with its own configuration, index and log. The synthetic lessons are added to profile 2 in
stages (by default 10 %, 30 % and 100 % of --synthetic); at each stage the whole profile is
indexed four ways and searched four ways:

  indexing  server:         a REBUILD_PROFILE_INDEXES event, from the queue row to "Completed."
                            in the server's log; peak memory = VmHWM of qvserver during it
            tuned MariaDB:  ALTER TABLE search_P ADD FULLTEXT on one InnoDB table of the
                            profile's lessons and comments, loaded before the clock starts
            MariaDB tables: ALTER TABLE ... ADD FULLTEXT on the front end's lesson and comment
                            tables
            in-process:     bench_index bulk, one CLucene writer (the library's own limit)
  search    server:         bench_search --engine http (raw HTTP /search)
            tuned MariaDB:  bench_search --engine tuned (one MATCH ... AGAINST per profile)
            MariaDB tables: bench_search --engine sql (MATCH ... AGAINST IN BOOLEAN MODE)
            in-process:     bench_search --engine lucene (a searcher kept open)

at 1 client at every stage (the latency plot) and at 1 and 7 clients at the last stage, and
at the end lesson updates through the queue (LESSON_UPDATE events) beside single-row UPDATEs
on both FULLTEXT forms and updates through the index store in-process. With 8 CPUs or more,
on the real corpus alone and on the whole index, searches/s through HAProxy (the configuration of
packaging/haproxy-replicas.cfg) with 0, 1 and 2 search replicas, each qvserver on 2 CPUs of its
own (--replicas off leaves that out, --replicas only runs the rebuilds and that alone). The private MariaDB
runs with the settings of TUNING (see the README). Results go to
OUT/results.md, OUT/results.json, OUT/latency.png and standard output.
"""

import argparse
import json
import os
import platform
import random
import resource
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


# The private MariaDB as an operator would set it up for this job (after tests/mariadb.sh's own
# options, so these win): the whole data set in the buffer pool, a redo log that a bulk load
# does not fill, words of two letters indexed (CLucene indexes them too; the default is three),
# ADD FULLTEXT tokenizing and sorting on every usable CPU (up to InnoDB's 16) with a larger sort
# buffer, and the largest full-text insert cache for the updates.
def tuning(cpus):
    return ["--innodb-buffer-pool-size=2G", "--innodb-log-file-size=512M", "--innodb-ft-min-token-size=2",
            f"--innodb-ft-sort-pll-degree={max(1, min(16, cpus))}", "--innodb-sort-buffer-size=4M",
            "--innodb-ft-cache-size=80000000", "--innodb-ft-total-cache-size=1G"]


# One InnoDB table per profile of what the search reads: lessons (ITEM_TYPE 1) and comments
# (2) below root 1 or 2, PRIVATE = 1 below root 2, the title and the text without tags. The
# FTS_DOC_ID column is InnoDB's own document id, declared so that ADD FULLTEXT does not rebuild
# the table to add it.
TUNED_TABLE = """DROP TABLE IF EXISTS search_{pid};
CREATE TABLE search_{pid} (
  FTS_DOC_ID BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  ITEM_TYPE TINYINT NOT NULL,
  PROFILE_ID INT NOT NULL,
  ITEM_ID INT NOT NULL,
  COMMENT_ID INT NOT NULL DEFAULT 0,
  PRIVATE TINYINT NOT NULL,
  TITLE VARCHAR(512) NULL,
  BODY MEDIUMTEXT NULL,
  LAST_MODIFIED DATETIME NULL,
  UNIQUE KEY item (ITEM_TYPE, ITEM_ID, COMMENT_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
SET SESSION max_recursive_iterations = 1000000;
INSERT INTO search_{pid} (ITEM_TYPE, PROFILE_ID, ITEM_ID, COMMENT_ID, PRIVATE, TITLE, BODY, LAST_MODIFIED)
WITH RECURSIVE tree (ID, ROOT) AS (
  SELECT ID, ID FROM infobase_{pid} WHERE ID IN (1, 2)
  UNION ALL SELECT l.ID, t.ROOT FROM infobase_{pid} l JOIN tree t ON l.PID = t.ID)
SELECT 1, {pid}, l.ID, 0, t.ROOT = 2, l.LABEL, REGEXP_REPLACE(l.LESSON_BODY, '<[^>]*>', ' '), l.LAST_UPDATE_ON
  FROM tree t JOIN infobase_{pid} l ON l.ID = t.ID WHERE t.ID >= 3
UNION ALL
SELECT 2, {pid}, c.LESSON_ID, c.ID, t.ROOT = 2, NULL, REGEXP_REPLACE(c.POSTED_COMMENT, '<[^>]*>', ' '),
       c.MODIFIED_DATE_TIME
  FROM tree t JOIN comments_{pid} c ON c.LESSON_ID = t.ID WHERE t.ID >= 3;
"""
TUNED_BUILD = "ALTER TABLE search_{pid} ADD FULLTEXT ft_search (TITLE, BODY), ALGORITHM=NOCOPY;"

ENGINES = ("http", "tuned", "sql", "lucene")


def log(message):
    print(f"[bench {time.strftime('%H:%M:%S')}] {message}", flush=True)


class Database:
    def __init__(self, directory, options):
        self.directory = directory
        self.options = options
        subprocess.run(["bash", os.path.join(ROOT, "tests", "mariadb.sh"), "start", directory], check=True,
                       stdout=subprocess.DEVNULL, env=dict(os.environ, VELTARO_MARIADB_ARGS=" ".join(options)))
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


def wait_for_status(process, port, seconds, ended, silent):
    """Waits until /status on `port` answers OK; fails with `ended` when `process` ends first,
    with `silent` when `seconds` pass."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(ended)
        try:
            if http_get(port, "/status", 2) == "OK":
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError(silent)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, binary, database, root, pause_ms, linger_ms, snapshots=False):
        self.root = root
        for sub in ("bin", "conf", "logs", "index", "backups", "attachments"):
            os.makedirs(os.path.join(root, sub), exist_ok=True)
        self.port = free_port()
        with open(os.path.join(root, "conf", "veltaro.conf"), "w") as f:
            f.write(f"db.host=127.0.0.1:{database.port}\ndb.user=root\ndb.password=\ndb.name={database.name}\n"
                    f"qvserver.host=127.0.0.1\nqvserver.port={self.port}\n")
            if snapshots:  # for the replicas of the replica stage
                f.write(f"replication.snapshot_dir={os.path.join(root, 'snapshots')}\n")
                os.makedirs(os.path.join(root, "snapshots"), exist_ok=True)
        rows = ", ".join(f"('directory.{key}', '{os.path.join(root, folder)}')" for key, folder in
                         (("logs", "logs"), ("search_index", "index"), ("backups", "backups"),
                          ("attachments", "attachments")))
        database.run(f"REPLACE INTO settings (NAME, VALUE) VALUES {rows}, ('queue.pause_ms', '{pause_ms}'), "
                     f"('qvserver.linger_ms', '{linger_ms}');")
        self.attach(binary, database)

    def attach(self, binary, database):
        self.binary = binary
        self.database = database
        self.log_path = os.path.join(self.root, "logs", "qvserver")
        self.log_offset = 0
        self.process = None

    def launch(self, prefix=()):
        """Starts `qvserver start` (after `prefix`, such as a taskset) without waiting."""
        out = open(os.path.join(self.root, "server.out"), "w")
        self.process = subprocess.Popen([*prefix, self.binary, "start"], cwd=os.path.join(self.root, "bin"),
                                        stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def start(self):
        self.launch()
        wait_for_status(self.process, self.port, 60, "qvserver ended at start; see " +
                        os.path.join(self.root, "server.out"), "qvserver did not answer /status")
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


def folder_mb(path):
    total = 0
    for folder, _, files in os.walk(path):
        for name in files:
            try:
                total += os.path.getsize(os.path.join(folder, name))
            except OSError:
                pass
    return total / 1e6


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


# ---- search replicas through HAProxy ---------------------------------------------------------

HAPROXY_EXAMPLE = os.path.join(ROOT, "packaging", "haproxy-replicas.cfg")
# Each qvserver of the replica stage on 2 CPUs of its own, HAProxy on 1, the bench client on
# the next ones; so the stage needs 3 * 2 + 2 CPUs.
REPLICA_CPUS = 3 * 2 + 2


def cpu_seconds(pid):
    """User + system CPU seconds of a process, all its threads."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def cpu_ticks():
    """Per CPU: (busy, all) ticks since boot, from /proc/stat."""
    ticks = {}
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("cpu") and line[3].isdigit():
                fields = line.split()
                values = [int(v) for v in fields[1:]]
                ticks[int(fields[0][3:])] = (sum(values) - values[3] - values[4], sum(values))
    return ticks


def busy_percent(before, after, cpus):
    """How busy `cpus` were between two cpu_ticks(), every process counted (100 = all of one CPU)."""
    return sum(100 * (after[c][0] - before[c][0]) / max(1, after[c][1] - before[c][1]) for c in cpus)


def pin(pid, cpus):
    """Sets the CPUs of every thread of a running process."""
    subprocess.run(["taskset", "-a", "-p", "-c", ",".join(map(str, cpus)), str(pid)], check=True,
                   stdout=subprocess.DEVNULL)


def health(port):
    lines = {}
    for line in http_get(port, "/health", 5).splitlines():
        key, colon, value = line.partition(":")
        if colon:
            lines[key.strip()] = value.strip()
    return lines


class Replica(Server):
    """A qvserver with qvserver.role=replica on 2 CPUs of its own: the database's settings as the
    indexer's, its own index and log folders from its file, pulling every second from `source`."""

    def __init__(self, binary, database, root, source, cpus):
        self.root = root
        for sub in ("bin", "conf", "logs", "index"):
            os.makedirs(os.path.join(root, sub), exist_ok=True)
        self.port = free_port()
        self.cpus = cpus
        with open(os.path.join(root, "conf", "veltaro.conf"), "w") as f:
            f.write(f"db.host=127.0.0.1:{database.port}\ndb.user=root\ndb.password=\ndb.name={database.name}\n"
                    f"qvserver.host=127.0.0.1\nqvserver.port={self.port}\nqvserver.role=replica\n"
                    f"directory.search_index={os.path.join(root, 'index')}\n"
                    f"directory.logs={os.path.join(root, 'logs')}\n"
                    f"replication.source={source}\nreplication.pull_seconds=1\n")
        self.attach(binary, database)

    def start(self):
        self.launch(("taskset", "-c", ",".join(map(str, self.cpus))))

    def wait_served(self, generation, timeout=300):
        """Waits until /health says the replica serves `generation` (or newer)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("replica ended; see " + os.path.join(self.root, "server.out"))
            try:
                served = health(self.port).get("replica.generation_served", "none")
                if served != "none" and int(served) >= generation:
                    return int(served)
            except OSError:
                pass
            time.sleep(0.2)
        raise RuntimeError(f"replica on port {self.port} does not serve generation {generation}")


def haproxy_config(front_port, indexer_port, replica_ports):
    """The shipped example with loopback addresses and these ports; the replicas beyond
    `replica_ports` taken out."""
    lines = []
    for line in open(HAPROXY_EXAMPLE).read().splitlines():
        words = line.split()
        if words[:1] == ["bind"]:
            line = line.replace(words[1], f"127.0.0.1:{front_port}")
        elif words[:1] == ["server"]:
            name = words[1]
            if name == "indexer":
                port = indexer_port
            elif name.startswith("replica") and int(name[len("replica"):]) <= len(replica_ports):
                port = replica_ports[int(name[len("replica"):]) - 1]
            else:
                continue
            line = line.replace(words[2], f"127.0.0.1:{port}")
        lines.append(line)
    return "\n".join(lines) + "\n"


class HAProxy:
    def __init__(self, folder, indexer_port, replica_ports, cpus):
        self.port = free_port()
        self.config = os.path.join(folder, f"haproxy-{len(replica_ports)}.cfg")
        with open(self.config, "w") as f:
            f.write(haproxy_config(self.port, indexer_port, replica_ports))
        self.out = open(os.path.join(folder, f"haproxy-{len(replica_ports)}.out"), "w")
        self.process = subprocess.Popen(["taskset", "-c", ",".join(map(str, cpus)), "haproxy", "-db", "-f",
                                         self.config], stdout=self.out, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL)
        wait_for_status(self.process, self.port, 30, "haproxy ended at start; see " + self.out.name,
                        "haproxy does not forward /status")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.out.close()


def replica_cpus():
    """The CPUs of the stage: 2 per qvserver, 1 for HAProxy, up to 3 for the client and the
    next 2 (when there are) for MariaDB; None when there are fewer than REPLICA_CPUS."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < REPLICA_CPUS:
        return None
    rest = cpus[7:]
    client = rest[:max(1, min(3, len(rest) - 2))]
    mariadb = rest[len(client):len(client) + 2] or None
    return {"servers": [cpus[0:2], cpus[2:4], cpus[4:6]], "haproxy": [cpus[6]], "client": client,
            "mariadb": mariadb}


def searches(bench_search, queries, port, clients, seconds, cpus):
    """bench_search over HTTP on `cpus`; adds the client's own CPU seconds."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    began = time.monotonic()
    result = run_json(["taskset", "-c", ",".join(map(str, cpus)), bench_search, "--engine", "http", "--queries",
                       queries, "--clients", str(clients), "--seconds", str(seconds), "--user", USER, "--port",
                       str(port)])
    result["run_s"] = time.monotonic() - began
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    result["client_cpu_s"] = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return result


def replica_stage(server, database, qvserver, bench_search, queries, tmp, name, seconds, cpus):
    """Searches/s at 7 clients through HAProxy (the shipped example) with 0, 1 and 2 replicas of
    the indexer's newest commit, each qvserver on 2 CPUs of its own; and the CPU each part used."""
    generation = int(health(server.port)["snapshots.newest"])
    stage = {"name": name, "generation": generation, "cpus": cpus, "load_before": os.getloadavg(), "runs": {}}
    all_cpus = sorted(os.sched_getaffinity(0))
    pin(server.process.pid, cpus["servers"][0])
    if cpus["mariadb"]:
        pin(database.pid, cpus["mariadb"])
    replicas = []
    try:
        for i in (1, 2):
            replica = Replica(qvserver, database, os.path.join(tmp, f"replica-{name}-{i}"),
                              os.path.join(server.root, "snapshots") + "/", cpus["servers"][i])
            replica.start()
            replicas.append(replica)
        for replica in replicas:
            replica.wait_served(generation)
        stage["served"] = [r.wait_served(generation) for r in replicas]
        # Straight to the indexer, without HAProxy: what one node makes, at 1 and 7 clients.
        for clients in (1, 7):
            log(f"replicas, {name}: indexer alone, {clients} client(s), no HAProxy")
            stage["runs"][f"direct-{clients}"] = searches(bench_search, queries, server.port, clients, seconds,
                                                          cpus["client"])
        for count in (0, 1, 2):
            proxy = HAProxy(tmp, server.port, [r.port for r in replicas[:count]], cpus["haproxy"])
            try:
                nodes = [server] + replicas[:count]
                # 1 client: what HAProxy adds to a search; 14 clients: whether 7 clients keep the
                # nodes busy (a closed loop of 7 makes at most 7 / the latency of one search).
                for clients in ((1, 7, 14) if count == 0 else (7, 14)):
                    log(f"replicas, {name}: {count} replica(s) through HAProxy, {clients} client(s)")
                    before = {"nodes": [cpu_seconds(n.process.pid) for n in nodes],
                              "haproxy": cpu_seconds(proxy.process.pid), "mariadb": cpu_seconds(database.pid)}
                    for n in nodes:
                        n.new_log()
                    ticks = cpu_ticks()
                    result = searches(bench_search, queries, proxy.port, clients, seconds, cpus["client"])
                    after = cpu_ticks()
                    result["node_searches"] = [n.new_log().count("/search?") for n in nodes]
                    wall = result["run_s"]
                    result["cpu_percent"] = {
                        "nodes": [100 * (cpu_seconds(n.process.pid) - b) / wall for n, b in
                                  zip(nodes, before["nodes"])],
                        "haproxy": 100 * (cpu_seconds(proxy.process.pid) - before["haproxy"]) / wall,
                        "mariadb": 100 * (cpu_seconds(database.pid) - before["mariadb"]) / wall,
                        "client": 100 * result["client_cpu_s"] / wall,
                        # the nodes' CPUs as busy as every process on them made them
                        "node_cpus_busy": [busy_percent(ticks, after, cpus["servers"][i]) for i in range(len(nodes))],
                        "haproxy_cpus_busy": busy_percent(ticks, after, cpus["haproxy"]),
                        "client_cpus_busy": busy_percent(ticks, after, cpus["client"]),
                        "mariadb_cpus_busy": busy_percent(ticks, after, cpus["mariadb"] or [])}
                    stage["runs"][f"haproxy-{count}-{clients}"] = result
            finally:
                proxy.stop()
    finally:
        for replica in replicas:
            replica.stop()
        pin(server.process.pid, all_cpus)
        pin(database.pid, all_cpus)
    base = stage["runs"]["haproxy-0-7"]["throughput"]
    stage["ratio_1"] = ratio(stage["runs"]["haproxy-1-7"]["throughput"], base)
    stage["ratio_2"] = ratio(stage["runs"]["haproxy-2-7"]["throughput"], base)
    stage["ratio_1_14"] = ratio(stage["runs"]["haproxy-1-14"]["throughput"], stage["runs"]["haproxy-0-14"]["throughput"])
    stage["ratio_2_14"] = ratio(stage["runs"]["haproxy-2-14"]["throughput"], stage["runs"]["haproxy-0-14"]["throughput"])
    # The most 7 clients in a closed loop can make: 7 searches at a time, each at least as long as
    # one search alone through HAProxy.
    stage["ceiling_7"] = 7 * stage["runs"]["haproxy-0-1"]["throughput"]
    stage["ceiling_ratio"] = ratio(stage["ceiling_7"], base)
    stage["met"] = bool(stage["ratio_1"] and stage["ratio_2"] and stage["ratio_1"] >= 1.7 and stage["ratio_2"] >= 2.4)
    stage["load_after"] = os.getloadavg()
    log(f"replicas, {name}: 1 replica {fmt(stage['ratio_1'], 2)}x, 2 replicas {fmt(stage['ratio_2'], 2)}x "
        "the indexer alone through HAProxy")
    return stage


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
    parser.add_argument("--replicas", choices=("auto", "off", "only"), default="auto",
                        help="the stage of search replicas through HAProxy: auto (when there are at least "
                             f"{REPLICA_CPUS} CPUs), off, or only (the server's rebuilds and this stage, nothing else)")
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

    database = Database(os.path.join(tmp, "db"), tuning(len(os.sched_getaffinity(0))))
    server = None
    results = {"machine": {}, "corpora": {"real": real_stats, "synthetic": syn_stats}, "stages": [],
               "concurrency": [], "events": {}, "replicas": {"stages": []}}
    only = args.replicas == "only"
    results["only_replicas"] = only
    cpus = replica_cpus() if args.replicas != "off" else None
    if args.replicas == "off":
        results["replicas"]["skipped"] = "not asked for (--replicas off)"
    elif cpus is None:
        results["replicas"]["skipped"] = (f"{len(os.sched_getaffinity(0))} CPUs usable; the stage needs at least "
                                          f"{REPLICA_CPUS} (2 for each of 3 qvservers, HAProxy and the client)")
        log("search replicas: skipped, " + results["replicas"]["skipped"])
    elif not shutil.which("haproxy"):
        results["replicas"]["skipped"] = "no haproxy on this machine (scripts/install-deps.sh installs it)"
        log("search replicas: skipped, " + results["replicas"]["skipped"])
        cpus = None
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
                     "ALTER TABLE comments_2 ADD FULLTEXT ft_comment (POSTED_COMMENT);"
                     + TUNED_TABLE.format(pid="2") + TUNED_BUILD.format(pid="2"))

        server = Server(qvserver, database, os.path.join(tmp, "server"), args.pause_ms,
                        args.linger_ms, snapshots=cpus is not None)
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
                               "failed_events": failed, "index_mb": folder_mb(os.path.join(server.root, "index"))}

            if only:
                stage["index_docs"] = (real_docs if corpus == "synthetic" else 0) + lessons + comments
                if corpus == "real":
                    real_docs = stage["index_docs"]
                if cpus and (corpus == "real" or (corpus, lessons) == (plan[-1][0], plan[-1][2])):
                    mixes = [real_queries] + ([syn_queries] if corpus == "synthetic" else [])
                    queries = os.path.join(tmp, f"queries-{corpus}-{lessons}.tsv")
                    stage["queries"] = query_file(queries, mixes)
                    results["replicas"]["stages"].append(replica_stage(
                        server, database, qvserver, bench_search, queries, tmp,
                        "real corpus alone" if corpus == "real" else "whole index", args.seconds, cpus)
                        | {"index_docs": stage["index_docs"]})
                results["stages"].append(stage)
                continue
            log(f"{corpus}: tuned MariaDB table loaded, then ADD FULLTEXT")
            database.run(TUNED_TABLE.format(pid=pid))
            docs = int(database.value(f"SELECT COUNT(*) FROM search_{pid};"))
            ft = database.timed(TUNED_BUILD.format(pid=pid))
            stage["tuned"] = {"seconds": ft, "docs": docs, "lessons_per_s": lessons / ft, "docs_per_s": docs / ft}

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
            # 7 clients on the real corpus alone too: its words are rarer than the synthetic ones.
            for clients in ((1, 7) if last or corpus == "real" else (1,)):
                for engine in ENGINES:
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
            if cpus and (corpus == "real" or last):
                results["replicas"]["stages"].append(replica_stage(
                    server, database, qvserver, bench_search, queries, tmp,
                    "real corpus alone" if corpus == "real" else "whole index", args.seconds, cpus)
                    | {"index_docs": index_docs})
            results["stages"].append(stage)

        if not only:
            log(f"events: {args.updates} LESSON_UPDATE")
            ids = [int(x) for x in database.value("SELECT ID FROM infobase_2 WHERE ID >= 100 ORDER BY ID;").split()]
            pick = random.Random(args.seed)
            rows = [("LESSON_UPDATE", f"profile_id=2\\nitem_id={pick.choice(ids)}") for _ in range(args.updates)]
            seconds, _, failed = server.events(rows, timeout=600)
            results["events"]["server"] = {"updates": args.updates, "seconds": seconds,
                                           "updates_per_s": args.updates / seconds, "failed_events": failed}
            for form, key in (("tuned", "tuned"), ("tables", "mariadb")):
                results["events"][key] = run_json([bench_index, "sql-updates", "--profile", "2", "--form", form,
                                                   "--count", str(args.updates * 10)] + database.db_options())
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
    try:
        load = os.getloadavg()
    except OSError:
        load = None
    results["machine"] = {"nproc": len(os.sched_getaffinity(0)), "cpu": cpu, "kernel": platform.release(),
                          "cpus": os.cpu_count(), "load_at_end": load, "mariadb_options": database.options,
                          "synthetic": args.synthetic, "seed": args.seed, "stages": stages,
                          "seconds_per_measure": args.seconds, "wall_seconds": time.monotonic() - began}
    report(results, out)


NAMES = {"http": "server", "tuned": "tuned MariaDB", "sql": "MariaDB tables", "lucene": "in-process"}


def report(results, out):
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    m = results["machine"]
    load = m.get("load_at_end")
    md = [f"# Veltaro benchmark, {time.strftime('%Y-%m-%d %H:%M')}", "",
          f"Machine: {m['nproc']} CPUs usable of {m.get('cpus', '?')} ({m['cpu']}), Linux {m['kernel']}"
          + (f", load average {load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f} (1/5/15 min) at the end" if load else "")
          + f". Synthetic lessons: {m['synthetic']} "
          f"(seed {m['seed']}, stages {', '.join(map(str, m['stages']))}); real corpus: "
          f"{results['corpora']['real']['lessons']} lessons from {results['corpora']['real'].get('pages', '?')} pages. "
          f"Run time {m['wall_seconds'] / 60:.1f} min.", "",
          "MariaDB server options: " + (" ".join(f"`{o}`" for o in m.get("mariadb_options", [])) or "tests/mariadb.sh's own")
          + ". \"tuned MariaDB\": one InnoDB table per profile of its lessons and comments (text without tags, a "
          "column for the private section), FULLTEXT (TITLE, BODY), one MATCH ... AGAINST per profile, "
          "SQL_CALC_FOUND_ROWS; \"MariaDB tables\": MariaDB on the front end's tables (the lesson and comment "
          "tables as they are, a UNION ALL of both, COUNT(*) OVER ()). Neither writes excerpts or stems.", "",
          ]
    if results.get("only_replicas"):
        text = "\n".join(md + replica_report(results)) + "\n"
        with open(os.path.join(out, "results.md"), "w") as f:
            f.write(text)
        print()
        print(text)
        print(f"Results in {out}")
        return
    md += ["## Whole-profile indexing", "",
          "Documents = lessons + comments of the profile; server index MB = the server's whole index folder "
          "(both profiles) after the rebuild.", "",
          "| corpus | lessons | comments | server s | server docs/s | server peak MB | server index MB | "
          "tuned MariaDB s | tuned docs/s | MariaDB tables s | tables docs/s | in-process s | in-process docs/s | "
          "in-process peak MB |",
          "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for s in results["stages"]:
        t = s.get("tuned", {})
        md.append(f"| {s['corpus']} | {s['lessons']} | {s['comments']} | {fmt(s['server']['seconds'])} | "
                  f"{fmt(s['server']['docs_per_s'])} | {fmt(s['server']['peak_mb'])} | "
                  f"{fmt(s['server'].get('index_mb'))} | {fmt(t.get('seconds'))} | {fmt(t.get('docs_per_s'))} | "
                  f"{fmt(s['mariadb']['seconds'])} | {fmt(s['mariadb']['docs_per_s'])} | "
                  f"{fmt(s['inprocess']['seconds'])} | {fmt(s['inprocess']['docs_per_s'])} | "
                  f"{fmt(s['inprocess']['peak_mb'])} |")
    engines = [e for e in ENGINES if any(f"{e}-1" in s["search"] for s in results["stages"])]
    md += ["", "## Search", "",
           "p50/p99 in milliseconds; throughput in searches per second. Index size = documents in the "
           "server's index (lessons and comments of both profiles). Mean hits and errors in the order of the "
           "columns: " + ", ".join(NAMES[e] for e in engines) + ".", "",
           "| index docs | clients | " + " | ".join(f"{NAMES[e]} p50 | {NAMES[e]} p99 | {NAMES[e]} /s" for e in engines)
           + " | mean hits | errors |",
           "|---:|---:|" + "---:|" * (3 * len(engines) + 2)]
    for s in results["stages"]:
        for clients in (1, 7):
            if f"http-{clients}" not in s["search"]:
                continue
            r = [s["search"].get(f"{e}-{clients}", {}) for e in engines]
            md.append(f"| {s['index_docs']} | {clients} | "
                      + " | ".join(f"{fmt(x.get('p50_ms'), 2)} | {fmt(x.get('p99_ms'), 2)} | {fmt(x.get('throughput'))}"
                                   for x in r)
                      + " | " + "/".join(f"{x.get('mean_total', 0):.0f}" for x in r)
                      + " | " + "/".join(str(x.get("errors", "-")) for x in r) + " |")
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
           "| query | " + " | ".join(NAMES[e] for e in engines) + " |", "|---|" + "---:|" * len(engines)]
    by_kind = {e: last["search"].get(f"{e}-1", {}).get("classes", {}) for e in engines}
    for name in sorted(by_kind["http"]):
        md.append(f"| {name} | " + " | ".join(fmt(by_kind[e].get(name), 2) for e in engines) + " |")
    kinds = sorted({name.split("/")[0] for name in by_kind["http"]})
    md += ["", "Newest first / by relevance, p50 per kind (1 client):", "",
           "| kind | " + " | ".join(NAMES[e] for e in engines) + " |", "|---|" + "---:|" * len(engines)]
    for kind in kinds:
        md.append(f"| {kind} | " + " | ".join(
            fmt(ratio(by_kind[e].get(f"{kind}/date"), by_kind[e].get(f"{kind}/score")), 2) for e in engines) + " |")
    ev = results["events"]
    md += ["", "## Lesson updates", "",
           "| path | updates | seconds | updates/s |", "|---|---:|---:|---:|",
           f"| server: LESSON_UPDATE events through the queue | {ev['server']['updates']} | "
           f"{fmt(ev['server']['seconds'])} | {fmt(ev['server']['updates_per_s'], 2)} |"]
    if "tuned" in ev:
        md.append(f"| tuned MariaDB: UPDATE on the search table | {ev['tuned']['updates']} | "
                  f"{fmt(ev['tuned']['seconds'], 2)} | {fmt(ev['tuned']['updates_per_s'])} |")
    md += [f"| MariaDB tables: UPDATE on the FULLTEXT lesson table | {ev['mariadb']['updates']} | "
           f"{fmt(ev['mariadb']['seconds'], 2)} | {fmt(ev['mariadb']['updates_per_s'])} |",
           f"| in-process: delete + add through the index store | {ev['inprocess']['updates']} | "
           f"{fmt(ev['inprocess']['seconds'], 2)} | {fmt(ev['inprocess']['updates_per_s'])} |",
           "", f"The queue handles one event per task with a pause of {ev['pause_ms']} ms after each "
           "(`queue.pause_ms`; the server's default of 500 ms caps it below 2 updates per second); answers are "
           f"closed {ev.get('linger_ms', 100)} ms after they are written (`qvserver.linger_ms`), which the "
           "task's own /index_request does not wait for.",
           ""]
    real = results["stages"][0]
    md += ["## Ratios (server / alternative)", "",
           "Indexing: documents per second (above 1: the server is faster). Search p50: latency (above 1: the "
           "server is slower). Search throughput: searches per second (above 1: the server is faster). The "
           "headline is the first column, against MariaDB set up for this search.", "",
           "| measure | server / tuned MariaDB | server / MariaDB tables | server / in-process |",
           "|---|---:|---:|---:|"]
    for s, name in ((real, "real corpus"), (last, f"synthetic {last['lessons']}")):
        row = [ratio(s["server"]["docs_per_s"], s.get(k, {}).get("docs_per_s")) for k in ("tuned", "mariadb", "inprocess")]
        md.append(f"| indexing, {name} | " + " | ".join(fmt(v, 3) for v in row) + " |")
    for s, name in ((real, "real corpus alone"), (last, "whole index")):
        for clients in (1, 7):
            if f"http-{clients}" not in s["search"]:
                continue
            h = s["search"][f"http-{clients}"]
            others = [s["search"].get(f"{e}-{clients}", {}) for e in ("tuned", "sql", "lucene")]
            md.append(f"| search p50, {clients} client(s), {name} | "
                      + " | ".join(fmt(ratio(h["p50_ms"], o.get("p50_ms")), 3) for o in others) + " |")
            md.append(f"| search throughput, {clients} client(s), {name} | "
                      + " | ".join(fmt(ratio(h["throughput"], o.get("throughput")), 3) for o in others) + " |")
    md.append("| lesson updates per second | " + " | ".join(
        fmt(ratio(ev["server"]["updates_per_s"], ev.get(k, {}).get("updates_per_s")), 4)
        for k in ("tuned", "mariadb", "inprocess")) + " |")
    md += [""] + replica_report(results)
    text = "\n".join(md) + "\n"
    with open(os.path.join(out, "results.md"), "w") as f:
        f.write(text)
    plot(results, out)
    print()
    print(text)
    print(f"Results in {out}")


def replica_report(results):
    """The section of the replica stage: searches/s through HAProxy and the ratios to 0 replicas."""
    rep = results.get("replicas", {})
    md = ["## Search replicas through HAProxy", ""]
    if rep.get("skipped"):
        return md + [f"Skipped: {rep['skipped']}.", ""]
    if not rep.get("stages"):
        return []
    first = rep["stages"][0]["cpus"]
    md += ["The shipped `packaging/haproxy-replicas.cfg` with loopback addresses (replicas beyond the count taken "
           "out), the same 7-client mix as above; every qvserver on 2 CPUs of its own (indexer "
           f"{','.join(map(str, first['servers'][0]))}, replicas {','.join(map(str, first['servers'][1]))} and "
           f"{','.join(map(str, first['servers'][2]))}), HAProxy on {','.join(map(str, first['haproxy']))}, the "
           f"client on {','.join(map(str, first['client']))}, MariaDB on "
           f"{','.join(map(str, first['mariadb'])) if first['mariadb'] else 'the rest'}. The replicas pull the "
           "indexer's snapshot folder as a local path and are measured once their /health names the indexer's "
           "generation. CPU %: the part's CPU seconds over the run (200 % = both of a qvserver's CPUs); "
           "nodes' CPUs busy: how busy those CPUs were with every process of the machine counted (the "
           "difference to the node's own figure is other work on them). × 0 replicas: against HAProxy with 0 "
           "replicas at the same number of clients.", "",
           "| index | docs | path | clients | /s | p50 ms | p99 ms | × 0 replicas | searches per node | CPU % nodes | "
           "nodes' CPUs busy % | CPU % HAProxy (its CPU busy) | CPU % MariaDB (its CPUs busy) | CPU % client "
           "(its CPUs busy) | errors |",
           "|---|---:|---|---:|---:|---:|---:|---:|---|---|---|---:|---:|---:|---:|"]
    for st in rep["stages"]:
        for key, path in (("direct-1", "indexer alone, no HAProxy"), ("haproxy-0-1", "HAProxy, 0 replicas"),
                          ("direct-7", "indexer alone, no HAProxy"), ("haproxy-0-7", "HAProxy, 0 replicas"),
                          ("haproxy-1-7", "HAProxy, 1 replica"), ("haproxy-2-7", "HAProxy, 2 replicas"),
                          ("haproxy-0-14", "HAProxy, 0 replicas"), ("haproxy-1-14", "HAProxy, 1 replica"),
                          ("haproxy-2-14", "HAProxy, 2 replicas")):
            r = st["runs"].get(key)
            if not r:
                continue
            base = st["runs"].get(f"haproxy-0-{r['clients']}", {}).get("throughput")
            cpu = r.get("cpu_percent", {})
            md.append(f"| {st['name']} | {st['index_docs']} | {path} | {r['clients']} | {fmt(r['throughput'])} | "
                      f"{fmt(r['p50_ms'], 2)} | {fmt(r['p99_ms'], 2)} | "
                      + (fmt(ratio(r["throughput"], base), 2) if r["clients"] > 1 else "-") + " | "
                      + ("/".join(map(str, r["node_searches"])) if "node_searches" in r else "-") + " | "
                      + ("/".join(f"{c:.0f}" for c in cpu["nodes"]) if cpu else "-") + " | "
                      + ("/".join(f"{c:.0f}" for c in cpu.get("node_cpus_busy", [])) or "-") + " | "
                      + (f"{cpu['haproxy']:.0f} ({fmt(cpu.get('haproxy_cpus_busy'), 0)}) | {cpu['mariadb']:.0f} "
                         f"({fmt(cpu.get('mariadb_cpus_busy'), 0)}) | {cpu['client']:.0f} "
                         f"({fmt(cpu.get('client_cpus_busy'), 0)})" if cpu else "- | - | -")
                      + f" | {r['errors']} |")
    md += ["", "Ceiling of 7 clients: a closed loop of 7 makes at most 7 searches at a time, each at least as "
           "long as one search alone through HAProxy, so at most 7 × the 1-client figure; against the 0-replica "
           "figure that bounds the ratio whatever the replicas.", "",
           "| index | 1 replica / 0, 7 clients (target ≥ 1.7) | 2 replicas / 0, 7 clients (target ≥ 2.4) | met | "
           "ceiling of 7 clients / 0 replicas | 1 replica / 0, 14 clients | 2 replicas / 0, 14 clients | "
           "load average before / after (1 min) |", "|---|---:|---:|---|---:|---:|---:|---|"]
    for st in rep["stages"]:
        md.append(f"| {st['name']} | {fmt(st['ratio_1'], 2)} | {fmt(st['ratio_2'], 2)} | "
                  f"{'yes' if st['met'] else '**no**'} | {fmt(st.get('ceiling_ratio'), 2)} | "
                  f"{fmt(st.get('ratio_1_14'), 2)} | {fmt(st.get('ratio_2_14'), 2)} | "
                  f"{st['load_before'][0]:.1f} / {st['load_after'][0]:.1f} |")
    return md + [""]


def plot(results, out):
    data = os.path.join(out, "latency.dat")
    with open(data, "w") as f:
        f.write("# index_docs server_p50 tuned_p50 tables_p50 inprocess_p50 server_p99 tuned_p99 tables_p99 "
                "inprocess_p99\n")
        for s in results["stages"]:
            r = [s["search"].get(f"{e}-1", {}) for e in ENGINES]
            f.write(f"{s['index_docs']} " + " ".join(str(x.get("p50_ms", "NaN")) for x in r) + " "
                    + " ".join(str(x.get("p99_ms", "NaN")) for x in r) + "\n")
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
     '' using 1:3 with linespoints lw 2 lc 4 title 'tuned MariaDB p50', \\
     '' using 1:4 with linespoints lw 2 lc 2 title 'MariaDB on the front end tables p50', \\
     '' using 1:5 with linespoints lw 2 lc 3 title 'in-process CLucene p50', \\
     '' using 1:6 with lines dt 2 lc 1 title 'server p99', \\
     '' using 1:7 with lines dt 2 lc 4 title 'tuned MariaDB p99', \\
     '' using 1:8 with lines dt 2 lc 2 title 'MariaDB tables p99', \\
     '' using 1:9 with lines dt 2 lc 3 title 'in-process p99'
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
