#!/usr/bin/python3
"""Watcher benchmark: `vellory --headless` screening a backlog dropped into new/ in bursts,
beside `vellory --scan` screening the same backlog, both in a folder that already holds
screened messages, against a dnsmasq on 127.0.0.1 (bench/scan/run_scan_bench.py's).

  run_watch_bench.py --vellory PATH [--held 60000] [--backlog 100000] [--burst 5000]
                     [--interval S] [--base DIR]

The held messages are screened once (--scan) and moved to cur/ with the seen flag, as a mail
client leaves them. The backlog is then delivered into new/ (a rename from a staging folder on
the same file system, as a mail server delivers) in bursts of --burst messages, a burst every
--interval seconds (0: each burst as soon as the one before is delivered). Prints the scan's
time for the backlog, the watcher's time from the first delivery to the last message screened
and its ratio to the scan's, the longest pause (no message screened while some waited), and
the watcher's resident memory after the first burst, at its peak and at the end, with the
growth per message screened after the first burst (to set beside the folder table's bytes per
message).
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scan"))
import run_scan_bench as scanbench  # noqa: E402

CORPUS = os.path.join(HERE, "..", "scan", "make_corpus.py")
SCREENED = b"[RBLResult] "  # one line for each message screened with its check ended
SAMPLE_S = 0.05


def make_corpus(where, count, seed):
    listed_file = where + ".listed"
    subprocess.run([sys.executable, CORPUS, "--maildir", where, "--count", str(count), "--seed", str(seed),
                    "--listed", listed_file], check=True)
    with open(listed_file) as f:
        return [line.strip() for line in f if line.strip()]


def environment(root, maildir, port):
    config = os.path.join(root, "config")
    os.makedirs(os.path.join(config, "vellory"), exist_ok=True)
    with open(os.path.join(config, "vellory", "vellory.ini"), "w") as f:
        # No retries within the run: a lost answer shows as a message left waiting.
        f.write("[RBL]\nEnabled=1\nServerList=%s;\nDnsServers=127.0.0.1:%d\n[MsgNotify]\nEnabled=0\n"
                "[Store]\nMaildir=%s\n" % (scanbench.ZONE, port, maildir))
    runtime = os.path.join(root, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env = dict(os.environ, HOME=root, XDG_CONFIG_HOME=config, XDG_RUNTIME_DIR=runtime, MAILDIR=maildir)
    env.pop("DISPLAY", None)
    return env


def scan(vellory, root, env):
    """Seconds, CPU seconds and the summary of one --scan."""
    start = time.monotonic()
    proc = subprocess.Popen([vellory, "--scan"], cwd=root, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    out = proc.stdout.read().decode().strip()
    _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) not in (0, 1):
        sys.exit("vellory --scan failed: " + out)
    return time.monotonic() - start, usage.ru_utime + usage.ru_stime, out


def held_folder(root, staging, held):
    """A Maildir whose cur/ holds `held` screened messages, named apart from the backlog's."""
    maildir = os.path.join(root, "Maildir")
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(maildir, sub), mode=0o700, exist_ok=True)
    for name in os.listdir(os.path.join(staging, "new")):
        os.link(os.path.join(staging, "new", name),
                os.path.join(maildir, "new", name.replace(".M", ".H").replace("P1.", "P2.")))
    return maildir


def read_rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def to_cur(maildir):
    new = os.path.join(maildir, "new")
    for name in os.listdir(new):
        os.rename(os.path.join(new, name), os.path.join(maildir, "cur", name + ":2,S"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vellory", required=True)
    ap.add_argument("--held", type=int, default=60000)
    ap.add_argument("--backlog", type=int, default=100000)
    ap.add_argument("--burst", type=int, default=5000)
    ap.add_argument("--interval", type=float, default=0)
    ap.add_argument("--base", default=None)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vellory-watch-bench-", dir=a.base)
    dns = None
    try:
        held_staging = os.path.join(work, "held")
        backlog_staging = os.path.join(work, "backlog")
        listed = make_corpus(held_staging, a.held, 7) + make_corpus(backlog_staging, a.backlog, 6)
        dns, port = scanbench.start_dnsmasq(sorted(set(listed)))
        backlog = sorted(os.listdir(os.path.join(backlog_staging, "new")))

        # The scan's time for the backlog, in a folder holding the screened messages.
        scan_root = os.path.join(work, "scan")
        scan_maildir = held_folder(scan_root, held_staging, a.held)
        scan_env = environment(scan_root, scan_maildir, port)
        scan(a.vellory, scan_root, scan_env)
        to_cur(scan_maildir)
        for name in backlog:
            os.link(os.path.join(backlog_staging, "new", name), os.path.join(scan_maildir, "new", name))
        scan_s, scan_cpu, summary = scan(a.vellory, scan_root, scan_env)
        print("--scan of %d messages beside %d held: %.2f s (%.0f msgs/s), CPU %.2f s  %s"
              % (a.backlog, a.held, scan_s, a.backlog / scan_s, scan_cpu, summary))
        sys.stdout.flush()

        # The watcher, the same backlog delivered in bursts.
        watch_root = os.path.join(work, "watch")
        maildir = held_folder(watch_root, held_staging, a.held)
        env = environment(watch_root, maildir, port)
        scan(a.vellory, watch_root, env)
        to_cur(maildir)
        log = os.path.join(watch_root, "log.txt")
        if os.path.exists(log):
            os.unlink(log)
        proc = subprocess.Popen([a.vellory, "--headless"], cwd=watch_root, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Started once it has written its first line or read its folders: wait until it is idle.
        time.sleep(2)
        screened = 0
        offset = 0
        delivered = 0
        longest_pause = 0.0
        last_progress = None
        rss_after_first = rss_peak = 0
        start = time.monotonic()
        next_burst = start
        first_burst_screened = False
        while screened < a.backlog:
            now = time.monotonic()
            if delivered < a.backlog and now >= next_burst:
                for name in backlog[delivered:delivered + a.burst]:
                    os.rename(os.path.join(backlog_staging, "new", name), os.path.join(maildir, "new", name))
                delivered = min(a.backlog, delivered + a.burst)
                next_burst = (next_burst if a.interval > 0 else time.monotonic()) + a.interval
                if last_progress is None:
                    last_progress = time.monotonic()
            if os.path.exists(log):
                with open(log, "rb") as f:
                    f.seek(offset)
                    chunk = f.read()
                cut = chunk.rfind(b"\n") + 1
                offset += cut
                got = chunk[:cut].count(SCREENED)
                now = time.monotonic()
                if got:
                    screened += got
                    last_progress = now
                elif last_progress is not None and screened < delivered:
                    longest_pause = max(longest_pause, now - last_progress)
            rss = read_rss_kib(proc.pid)
            rss_peak = max(rss_peak, rss)
            if not first_burst_screened and screened >= min(a.burst, a.backlog):
                first_burst_screened = True
                rss_after_first = rss
            if proc.poll() is not None:
                sys.exit("vellory --headless ended early")
            if last_progress is not None and time.monotonic() - last_progress > 120:
                sys.exit("no progress for 120 s: %d of %d screened" % (screened, a.backlog))
            time.sleep(SAMPLE_S)
        watch_s = time.monotonic() - start
        rss_end = read_rss_kib(proc.pid)
        proc.send_signal(signal.SIGTERM)
        _, status, usage = os.wait4(proc.pid, 0)
        print("watcher, %d in bursts of %d every %g s: %.2f s (%.0f msgs/s), %.2f x the scan's time"
              % (a.backlog, a.burst, a.interval, watch_s, a.backlog / watch_s, watch_s / scan_s))
        print("longest pause with messages waiting: %.2f s" % longest_pause)
        # The folder's id table keeps an entry for every message by design: growth of that
        # order per message is the table, not state held for the backlog.
        later = max(1, a.backlog - min(a.burst, a.backlog))
        print("RSS KiB: after the first burst %d, peak %d, at the end %d (%.0f B per message after the first burst);"
              " CPU %.2f s" % (rss_after_first, rss_peak, rss_end, (rss_peak - rss_after_first) * 1024.0 / later,
                               usage.ru_utime + usage.ru_stime))
    finally:
        if dns:
            dns.send_signal(signal.SIGTERM)
            dns.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
