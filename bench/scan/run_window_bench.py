#!/usr/bin/python3
"""Query window benchmark: `vellory --scan` of one generated Maildir size with the adaptive DNS
query window beside fixed windows, on tmpfs and on disk, against dnsmasq (0 ms) and
../dnsdelay.py (answers 50 ms late).

  run_window_bench.py --vellory PATH [--count 10000] [--fixed 100,200,800] [--delays 0,50]
                      [--tmpfs /dev/shm] [--disk /var/tmp]

A fixed window is [RBL] MaxQueries with VELLORY_FIXED_QUERY_WINDOW set, which holds the window
at its cap; the adaptive one runs at the default cap. Per run: messages per second, CPU ms per
message (wait4's user and system time), peak RSS, UDP datagrams the kernel dropped for want of
receive buffer during the run (/proc/net/snmp Udp RcvbufErrors, both the server's socket and
Vellory's: the machine's whole count, so run it on an otherwise quiet machine), the second
tries Vellory made and the window it ended with (from its vellory.rbl diagnostics).
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_scan_bench  # noqa: E402


def rcvbuf_errors():
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vellory", required=True)
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--fixed", default="100,200,800")
    ap.add_argument("--delays", default="0,50")
    ap.add_argument("--tmpfs", default="/dev/shm")
    ap.add_argument("--disk", default="/var/tmp")
    a = ap.parse_args()
    windows = [("adaptive", "", {})] + [
        ("fixed %s" % n, "MaxQueries=%s\n" % n, {"VELLORY_FIXED_QUERY_WINDOW": "1"}) for n in a.fixed.split(",")]
    print("%d messages per run" % a.count)
    print("%-6s %5s %-10s %9s %11s %12s %9s %8s %7s  %s" % (
        "store", "delay", "window", "msgs/s", "CPU ms/msg", "peak RSS KiB", "UDP lost", "retries", "ended", "summary"))
    for store, base in (("tmpfs", a.tmpfs), ("disk", a.disk)):
        for delay in (float(d) for d in a.delays.split(",")):
            for name, ini, env in windows:
                env = dict(env, QT_LOGGING_RULES="vellory.rbl.info=true")
                before = rcvbuf_errors()
                seconds, cpu, rss, summary, err = run_scan_bench.run_one(
                    a.vellory, os.path.join(run_scan_bench.HERE, "make_corpus.py"), a.count, delay, base=base,
                    ini=ini, env_extra=env, stderr=True)
                lost = rcvbuf_errors() - before
                end = re.findall(r"query window (\d+) at the end: \d+ questions sent, (\d+) second tries", err)
                ended, retries = end[-1] if end else ("?", "?")
                print("%-6s %5g %-10s %9.0f %11.3f %12d %9d %8s %7s  %s" % (
                    store, delay, name, a.count / seconds, 1000 * cpu / a.count, rss, lost, retries, ended, summary))
                sys.stdout.flush()


if __name__ == "__main__":
    main()
