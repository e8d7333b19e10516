#!/usr/bin/python3
"""Query window benchmark: `vellory --scan` of one generated Maildir size with the adaptive DNS
query window beside fixed windows, on tmpfs and on disk, against dnsmasq (0 ms) and
../dnsdelay.py (answers 50 ms late); then the peak memory of scans of growing size.

  run_window_bench.py --vellory PATH [--filework PATH] [--count 10000] [--fixed 100,200,800]
                      [--delays 0,50] [--stores tmpfs,disk] [--tmpfs /dev/shm] [--disk /var/tmp]
                      [--repeat 3] [--rss-counts 10000,50000,200000]

A fixed window is [RBL] MaxQueries with VELLORY_FIXED_QUERY_WINDOW set, which holds the window
at its cap; the adaptive one runs at the default cap. Per row: messages per second, CPU ms per
message (wait4's user and system time), peak RSS (GNU time, the scan's parent), UDP datagrams the kernel dropped for want of
receive buffer during the run (/proc/net/snmp Udp RcvbufErrors, both the server's socket and
Vellory's: the machine's whole count, so run it on an otherwise quiet machine), the second
tries Vellory made, the window it ended with and how often a loss halved it (from its vellory.rbl
diagnostics). With --repeat N each row is the run of median speed among N, the runs of a row
taking turns with those of the other rows, so that a machine's changing load falls on all of
them alike.

With --filework (bench/filework) the disk rows are set beside the durable rewrite of the same
corpus alone, on the same disk, measured between the scans. The peak memory rows scan the
folders at 0 ms with the adaptive window on tmpfs and compare with 30 MB plus 120 bytes per
message. Each target the rows show is printed as a line "target: ... yes/NO". --stores and an
empty --rss-counts keep to some of the rows (e.g. --stores tmpfs --rss-counts '' while tuning the
window); the targets of rows left out are not printed.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_scan_bench  # noqa: E402

CORPUS = os.path.join(run_scan_bench.HERE, "make_corpus.py")


def rcvbuf_errors():
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


def scan(a, count, delay, base, template, ini="", env=None):
    """One scan: a dict of what a row prints."""
    env = dict(env or {}, QT_LOGGING_RULES="vellory.rbl.info=true")
    before = rcvbuf_errors()
    seconds, cpu, rss, summary, err = run_scan_bench.run_one(
        a.vellory, CORPUS, count, delay, base=base, ini=ini, env_extra=env, stderr=True, template=template)
    lost = rcvbuf_errors() - before
    end = re.findall(r"query window (\d+) at the end: \d+ questions sent, (\d+) second tries, (\d+) halvings", err)
    ended, retries, halved = end[-1] if end else ("?", "?", "?")
    return {"rate": count / seconds, "cpu": 1000 * cpu / count, "rss": rss, "lost": lost, "retries": retries,
            "ended": ended, "halved": halved, "summary": summary}


def filework_rate(filework, template, base):
    """Messages per second of bench/filework over a fresh copy of the corpus under `base`."""
    work = tempfile.mkdtemp(prefix="vellory-filework-", dir=base)
    try:
        maildir = os.path.join(work, "Maildir")
        shutil.copytree(os.path.join(template, "Maildir"), maildir)
        out = subprocess.run([filework, maildir], check=True, capture_output=True, text=True).stdout
        return float(re.search(r"([0-9.]+) msgs/s", out).group(1))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def verdict(text, ok):
    print("target: %s: %s" % (text, "yes" if ok else "NO"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vellory", required=True)
    ap.add_argument("--filework")
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--fixed", default="100,200,800")
    ap.add_argument("--delays", default="0,50")
    ap.add_argument("--tmpfs", default="/dev/shm")
    ap.add_argument("--disk", default="/var/tmp")
    ap.add_argument("--stores", default="tmpfs,disk")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--rss-counts", default="10000,50000,200000")
    a = ap.parse_args()
    windows = [("adaptive", "", {})] + [
        ("fixed %s" % n, "MaxQueries=%s\n" % n, {"VELLORY_FIXED_QUERY_WINDOW": "1"}) for n in a.fixed.split(",")]
    delays = [float(d) for d in a.delays.split(",")]
    print("%d messages per run, %d run(s) per row" % (a.count, a.repeat))
    print("%-6s %5s %-10s %9s %11s %12s %9s %8s %7s %7s  %s" % (
        "store", "delay", "window", "msgs/s", "CPU ms/msg", "peak RSS KiB", "UDP lost", "retries", "ended", "halved",
        "summary"))
    rows = {}
    stores = a.stores.split(",")
    for store, base in (("tmpfs", a.tmpfs), ("disk", a.disk)):
        if store not in stores:
            continue
        template = run_scan_bench.make_template(CORPUS, a.count, base)
        try:
            filework = []
            for delay in delays:
                runs = {name: [] for name, _, _ in windows}
                for _ in range(a.repeat):
                    for name, ini, env in windows:
                        runs[name].append(scan(a, a.count, delay, base, template, ini, env))
                    if store == "disk" and a.filework:
                        filework.append(filework_rate(a.filework, template, base))
                for name, _, _ in windows:
                    ordered = sorted(runs[name], key=lambda r: r["rate"])
                    r = ordered[len(ordered) // 2]
                    # Lost and retried answers of every run count, not just the median's.
                    r = dict(r, lost=sum(x["lost"] for x in runs[name]))
                    rows[(store, delay, name)] = r
                    print("%-6s %5g %-10s %9.0f %11.3f %12d %9d %8s %7s %7s  %s" % (
                        store, delay, name, r["rate"], r["cpu"], r["rss"], r["lost"], r["retries"], r["ended"],
                        r["halved"], r["summary"]))
                    sys.stdout.flush()
            if filework:
                rate = statistics.median(filework)
                print("disk   bench/filework (durable rewrite alone, 48 threads): %.0f msgs/s (median of %d)" % (
                    rate, len(filework)))
                for delay in delays:
                    r = rows[("disk", delay, "adaptive")]
                    verdict("disk, %g ms: adaptive %.0f msgs/s within 5 %% of filework's %.0f (%.0f %%)" % (
                        delay, r["rate"], rate, 100 * r["rate"] / rate), r["rate"] >= 0.95 * rate)
        finally:
            shutil.rmtree(template, ignore_errors=True)
    for delay in delays if "tmpfs" in stores else []:
        best = max((rows[("tmpfs", delay, n)] for n, _, _ in windows[1:]), key=lambda r: r["rate"])
        adaptive = rows[("tmpfs", delay, "adaptive")]
        verdict("tmpfs, %g ms: adaptive %.0f msgs/s at least the best fixed window's %.0f, no answer lost (%d)" % (
            delay, adaptive["rate"], best["rate"], adaptive["lost"]),
            adaptive["rate"] >= best["rate"] and adaptive["lost"] == 0)
        verdict("tmpfs, %g ms: CPU %.3f ms per message at most 0.25" % (delay, adaptive["cpu"]),
                adaptive["cpu"] <= 0.25)

    print()
    print("peak memory, adaptive window, tmpfs, 0 ms")
    print("%9s %12s %12s" % ("messages", "peak RSS KiB", "bound KiB"))
    for count in (int(c) for c in a.rss_counts.split(",") if c):
        template = run_scan_bench.make_template(CORPUS, count, a.tmpfs)
        try:
            r = scan(a, count, 0, a.tmpfs, template)
        finally:
            shutil.rmtree(template, ignore_errors=True)
        bound = (30 * 1024 * 1024 + 120 * count) / 1024
        print("%9d %12d %12.0f  %s" % (count, r["rss"], bound, r["summary"]))
        verdict("%d messages: peak RSS %d KiB within 30 MB + 120 B per message (%.0f KiB)" % (count, r["rss"], bound),
                r["rss"] <= bound)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
