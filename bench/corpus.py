#!/usr/bin/env python3
"""Benchmark corpora for the Veltaro server, written as tab-separated files for LOAD DATA.

  corpus.py real --dir HTML_DIR --out DIR [--seed S]
      every HTML page below HTML_DIR (a Sphinx documentation tree such as the Debian package
      python3.11-doc) split at its section headings into lessons of a few hundred to a few
      thousand words; one folder node per directory, one node per page, its sections below.
  corpus.py synthetic --count N --out DIR [--seed S] [--words FILE]
      N lessons with a Zipf-distributed English vocabulary (the word list FILE, by default
      /usr/share/dict/american-english from the Debian package wamerican, shuffled by the
      seed), reproducible from the seed.

Both write into DIR:
  infobase.tsv  ID PID C_C LOC LABEL LESSON_BODY CREATED_BY LAST_UPDATE_BY CREATED_ON LAST_UPDATE_ON
  labels.tsv    LESSON_ID LABEL_ID
  comments.tsv  ID LESSON_ID POSTED_BY POSTED_COMMENT POSTED_DATE_TIME MODIFIED_DATE_TIME
  queries.json  the search texts of the query mix, by kind (one, two, prefix, title)
  stats.json    counts (lessons, comments, words)
The rows of infobase.tsv are the two roots 1 and 2 and then lessons with ids from 100 up;
every lesson's parent has a smaller id, so any prefix of the file is a whole tree (C_C is
recomputed in the database after a partial load). Python 3 standard library only.
"""

import argparse
import bisect
import datetime
import html
import itertools
import json
import os
import random
import re
import sys

ROOT_TIME = "2019-01-01 00:00:00"
USERS = [str(u) for u in range(1001, 1021)]
LABELS = list(range(1, 21))


def tsv(value):
    """One field in LOAD DATA's default format (tab-separated, backslash escapes, \\N for NULL)."""
    if value is None:
        return "\\N"
    text = str(value)
    return (text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")
            .replace("\r", "\\r").replace("\0", "\\0"))


class Writer:
    def __init__(self, out):
        os.makedirs(out, exist_ok=True)
        self.out = out
        self.lessons = open(os.path.join(out, "infobase.tsv"), "w", encoding="utf-8", newline="\n")
        self.labels = open(os.path.join(out, "labels.tsv"), "w", encoding="utf-8", newline="\n")
        self.comments = open(os.path.join(out, "comments.tsv"), "w", encoding="utf-8", newline="\n")
        self.lesson_count = 0
        self.comment_count = 0
        self.word_count = 0
        self.next_comment = 1
        self.children = {}
        self.rows = []

    def lesson(self, lid, pid, label, body, created_by, updated_by, created, updated, words=0):
        self.rows.append([lid, pid, 0, None, label, body, created_by, updated_by, created, updated])
        self.children[pid] = self.children.get(pid, 0) + 1
        if lid >= 100:
            self.lesson_count += 1
            self.word_count += words

    def label(self, lesson_id, label_id):
        self.labels.write(f"{lesson_id}\t{label_id}\n")

    def comment(self, lesson_id, posted_by, text, posted, modified):
        cid = self.next_comment
        self.next_comment += 1
        self.comments.write("\t".join(tsv(v) for v in (cid, lesson_id, posted_by, text, posted, modified)) + "\n")
        self.comment_count += 1

    def close(self, queries, extra=None):
        for row in self.rows:
            row[2] = self.children.get(row[0], 0)
            self.lessons.write("\t".join(tsv(v) for v in row) + "\n")
        for f in (self.lessons, self.labels, self.comments):
            f.close()
        with open(os.path.join(self.out, "queries.json"), "w", encoding="utf-8") as f:
            json.dump(queries, f, indent=1)
        stats = {"lessons": self.lesson_count, "comments": self.comment_count, "words": self.word_count}
        stats.update(extra or {})
        with open(os.path.join(self.out, "stats.json"), "w", encoding="utf-8") as f:
            json.dump(stats, f, indent=1)
        return stats


def times(rng):
    """A creation time and a later update time, both between 2019 and the end of 2026."""
    start = datetime.datetime(2019, 1, 1)
    created = start + datetime.timedelta(seconds=rng.randrange(0, 7 * 365 * 86400))
    updated = created + datetime.timedelta(seconds=rng.randrange(0, 400 * 86400))
    updated = min(updated, datetime.datetime(2026, 12, 1))
    return created.strftime("%Y-%m-%d %H:%M:%S"), updated.strftime("%Y-%m-%d %H:%M:%S")


def add_labels(writer, rng, lid):
    for label_id in sorted(rng.sample(LABELS, rng.choice((0, 0, 1, 1, 2, 3)))):
        writer.label(lid, label_id)


def add_roots(writer):
    writer.rows.append([1, 0, 0, None, "Public", None, "1001", "1001", ROOT_TIME, ROOT_TIME])
    writer.rows.append([2, 0, 0, None, "Private", None, "1001", "1001", ROOT_TIME, ROOT_TIME])


# ---------------------------------------------------------------------------------------------
# Real documents

TAG = re.compile(r"<[^>]+>")
HEADING = re.compile(r"<h([1-3])[^>]*>(.*?)</h\1>", re.S | re.I)
SPLIT_POINT = re.compile(r"</(?:p|pre|dl|ul|ol|table|div)>", re.I)
SENTENCE = re.compile(r"[^.!?]{40,240}[.!?]")
MIN_WORDS, MAX_WORDS = 200, 3000
SKIP = re.compile(r"^(genindex|search|py-modindex|contents|copyright|license)")
PRIVATE_DIRS = {"whatsnew", "c-api"}


def text_of(fragment):
    return html.unescape(TAG.sub(" ", fragment))


def word_count(fragment):
    return len(text_of(fragment).split())


def main_part(page):
    start = page.find('role="main"')
    if start < 0:
        start = page.find("<body")
    if start < 0:
        return page
    start = page.find(">", start) + 1
    end = page.find('<div class="sphinxsidebar"', start)
    if end < 0:
        end = page.find("</body>", start)
    return page[start:end if end > 0 else len(page)]


def sections(body):
    """(title, html) per heading of levels 1-3; text before the first heading joins the first."""
    marks = list(HEADING.finditer(body))
    if not marks:
        return [(None, body)]
    parts = []
    for i, mark in enumerate(marks):
        end = marks[i + 1].start() if i + 1 < len(marks) else len(body)
        begin = 0 if i == 0 else mark.start()
        title = " ".join(text_of(mark.group(2)).replace("\u00b6", "").split())
        parts.append((title or None, body[begin:end]))
    return parts


def sized(parts):
    """Merges sections under MIN_WORDS into the one before, cuts those over MAX_WORDS."""
    merged = []
    for title, fragment in parts:
        if merged and (word_count(fragment) < MIN_WORDS or word_count(merged[-1][1]) < MIN_WORDS):
            merged[-1] = (merged[-1][0] or title, merged[-1][1] + fragment)
        else:
            merged.append((title, fragment))
    result = []
    for title, fragment in merged:
        if word_count(fragment) <= MAX_WORDS:
            result.append((title, fragment))
            continue
        piece, part = "", 1
        cuts = [m.end() for m in SPLIT_POINT.finditer(fragment)] + [len(fragment)]
        last = 0
        for cut in cuts:
            piece += fragment[last:cut]
            last = cut
            if word_count(piece) >= MAX_WORDS * 2 // 3:
                result.append((f"{title} ({part})" if title else None, piece))
                piece, part = "", part + 1
        if piece.strip():
            if word_count(piece) < MIN_WORDS and result:
                result[-1] = (result[-1][0], result[-1][1] + piece)
            else:
                result.append((f"{title} ({part})" if title else None, piece))
    return result


def real(args):
    rng = random.Random(args.seed)
    writer = Writer(args.out)
    add_roots(writer)
    pages = []
    for folder, dirs, files in os.walk(args.dir):
        dirs[:] = sorted(d for d in dirs if not d.startswith("_"))
        for name in sorted(files):
            if name.endswith(".html") and not SKIP.match(name):
                pages.append(os.path.join(folder, name))
    pages.sort()
    next_id = itertools.count(100)
    folders = {}
    titles = []
    for path in pages:
        rel = os.path.relpath(path, args.dir)
        folder = os.path.dirname(rel) or "."
        top = folder.split(os.sep)[0]
        if folder not in folders:
            fid = next(next_id)
            root = 2 if top in PRIVATE_DIRS else 1
            c, u = times(rng)
            writer.lesson(fid, root, f"Folder {folder}", f"<p>The pages of {html.escape(folder)}.</p>",
                          "1001", "1001", c, u)
            folders[folder] = fid
        with open(path, encoding="utf-8", errors="replace") as f:
            parts = sized(sections(main_part(f.read())))
        page_id = None
        for index, (title, fragment) in enumerate(parts):
            words = word_count(fragment)
            if words < 20:
                continue
            lid = next(next_id)
            label = (title or os.path.splitext(os.path.basename(rel))[0])[:500]
            parent = folders[folder] if page_id is None else page_id
            if page_id is None:
                page_id = lid
            author = rng.choice(USERS)
            c, u = times(rng)
            writer.lesson(lid, parent, label, fragment, author, rng.choice((author, rng.choice(USERS))),
                          c, u, words)
            add_labels(writer, rng, lid)
            if index == 0:
                titles.append(label)
            sentences = [" ".join(s.split()) for s in SENTENCE.findall(text_of(fragment))]
            for _ in range(rng.randrange(0, 7)):
                said = rng.choice(sentences) if sentences else "Thanks."
                text = f"<p>About this: {html.escape(said)}</p><p>{rng.choice(COMMENT_ENDS)}</p>"
                pc, pm = times(rng)
                writer.comment(lid, rng.choice(USERS), text, pc, max(pc, pm))
    queries = {
        "one": ["function", "exception", "socket", "thread", "unicode"],
        "two": ["file path", "default argument", "class method", "error message", "string format"],
        "prefix": ["pars*", "iterat*", "decod*", "serializ*", "compil*"],
        "title": ["tutorial", "logging", "asyncio", "datetime", "argparse"],
    }
    stats = writer.close(queries, {"pages": len(pages)})
    print(json.dumps(stats))


COMMENT_ENDS = ["Worked for me.", "Could this have an example?", "Is this still true in the next release?",
                "Thanks, that solved it.", "The second paragraph is unclear.", "See also the FAQ."]


# ---------------------------------------------------------------------------------------------
# Synthetic documents

def vocabulary(path, rng):
    with open(path, encoding="utf-8", errors="replace") as f:
        words = sorted({w.strip() for w in f if re.fullmatch(r"[a-z]{2,}", w.strip())})
    rng.shuffle(words)
    return words


def synthetic(args):
    rng = random.Random(args.seed)
    words = vocabulary(args.words, rng)
    # Zipf: the word of rank r (from 1) has weight 1 / r^s.
    weights = [1.0 / (r ** args.zipf) for r in range(1, len(words) + 1)]
    cumulative = list(itertools.accumulate(weights))
    total = cumulative[-1]

    def draw(k):
        return [words[bisect.bisect_left(cumulative, rng.random() * total)] for _ in range(k)]

    def sentence(k):
        w = draw(k)
        return w[0].capitalize() + " " + " ".join(w[1:]) + "."

    def paragraph():
        return " ".join(sentence(rng.randrange(6, 18)) for _ in range(rng.randrange(2, 7)))

    writer = Writer(args.out)
    add_roots(writer)
    ids = []
    title_words = []
    for n in range(args.count):
        lid = 100 + n
        if n < 20 or rng.random() < 0.1:
            parent = 2 if rng.random() < 0.15 else 1
        else:
            parent = rng.choice(ids[max(0, len(ids) - 2000):])
        ids.append(lid)
        title = draw(rng.randrange(3, 8))
        title_words.append(title[0])
        body = [f"<h2>{' '.join(title).capitalize()}</h2>"]
        for _ in range(rng.randrange(2, 8)):
            kind = rng.random()
            if kind < 0.15:
                body.append("<ul>" + "".join(f"<li>{sentence(rng.randrange(4, 10))}</li>"
                                             for _ in range(rng.randrange(2, 6))) + "</ul>")
            elif kind < 0.25:
                body.append(f"<p><b>{sentence(3)}</b> {paragraph()}</p>")
            else:
                body.append(f"<p>{paragraph()}</p>")
        fragment = "".join(body)
        author = rng.choice(USERS)
        c, u = times(rng)
        writer.lesson(lid, parent, " ".join(title).capitalize(), fragment, author,
                      rng.choice((author, rng.choice(USERS))), c, u, len(text_of(fragment).split()))
        add_labels(writer, rng, lid)
        for _ in range(rng.randrange(0, 7)):
            pc, pm = times(rng)
            writer.comment(lid, rng.choice(USERS), f"<p>{paragraph()}</p>", pc, max(pc, pm))
    # The query mix: words of middle rank (frequent enough to hit, rare enough to rank).
    middle = [w for w in words[30:400] if len(w) >= 5]
    pick = random.Random(args.seed + 1)
    one = pick.sample(middle, 5)
    two = [" ".join(pick.sample(words[5:60], 2)) for _ in range(5)]
    prefix = [w[:5] + "*" for w in pick.sample(middle, 5)]
    title = pick.sample([w for w in title_words[:max(1, args.count // 10)] if len(w) >= 4] or one, 5)
    stats = writer.close({"one": one, "two": two, "prefix": prefix, "title": title},
                         {"seed": args.seed, "vocabulary": len(words)})
    print(json.dumps(stats))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="kind", required=True)
    r = sub.add_parser("real")
    r.add_argument("--dir", required=True)
    r.add_argument("--out", required=True)
    r.add_argument("--seed", type=int, default=1)
    s = sub.add_parser("synthetic")
    s.add_argument("--count", type=int, required=True)
    s.add_argument("--out", required=True)
    s.add_argument("--seed", type=int, default=1)
    s.add_argument("--words", default="/usr/share/dict/american-english")
    s.add_argument("--zipf", type=float, default=1.07)
    args = parser.parse_args()
    if args.kind == "real":
        real(args)
    else:
        synthetic(args)


if __name__ == "__main__":
    sys.exit(main())
