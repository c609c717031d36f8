#!/usr/bin/python3
"""The reference of the store's search benchmark: the same two-term searches
through notmuch, in-process.

Usage: notmuch_search.py DATABASE QUERIES OUT
QUERIES holds one query per line. Each runs once to warm the caches, then once
timed: the Message-IDs of the 50 newest matching messages. OUT gets the p50
and p95 in milliseconds on its first line, then one line per query with its
ids, separated by blanks.
"""
import sys
import time

import notmuch2


def main():
    database_path, queries_path, out_path = sys.argv[1:4]
    with open(queries_path, encoding="utf-8") as queries_file:
        queries = [line.rstrip("\n") for line in queries_file]
    database = notmuch2.Database(database_path, mode=notmuch2.Database.MODE.READ_ONLY,
                                 config=notmuch2.Database.CONFIG.EMPTY)

    def newest(query):
        ids = []
        for message in database.messages(query, sort=notmuch2.Database.SORT.NEWEST_FIRST):
            ids.append(message.messageid)
            if len(ids) == 50:
                break
        return ids

    for query in queries:
        newest(query)
    samples = []
    answers = []
    for query in queries:
        start = time.perf_counter()
        answers.append(newest(query))
        samples.append((time.perf_counter() - start) * 1000.0)
    ordered = sorted(samples)

    def percentile(p):
        return ordered[int(p * (len(ordered) - 1))]

    with open(out_path, "w", encoding="utf-8") as out:
        out.write(f"{percentile(0.50)} {percentile(0.95)}\n")
        for ids in answers:
            out.write(" ".join(ids) + "\n")


main()
