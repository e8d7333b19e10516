#!/usr/bin/python3
"""Scan benchmark: `vellory --scan` over generated Maildirs of growing size, against a dnsmasq
on 127.0.0.1 that lists the corpus' listed relays in one zone.

  run_scan_bench.py --vellory PATH [--counts 1000,10000] [--corpus make_corpus.py] [--delay-ms MS]

With --delay-ms above 0 the zone is served instead by ../dnsdelay.py, every answer MS
milliseconds late, as from a resolver on the network. Prints one row per size: messages,
seconds, messages per second, the CPU seconds of the scan (user and system, from wait4's
rusage) and its peak resident memory (from GNU time, its parent). Memory that does not grow with the count shows that
the scan holds nothing per message.
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ZONE = "bench.test"
REASON = "Listed by the benchmark zone"
HERE = os.path.dirname(os.path.abspath(__file__))


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_dnsmasq(listed, attempt=0):
    port = free_udp_port()
    args = ["/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
            "--no-hosts", "--no-poll", "--pid-file=", "--bind-interfaces",
            "--listen-address=127.0.0.1", "--port=%d" % port, "--log-facility=/dev/null",
            "--local=/%s/" % ZONE,
            # The zone's test points, so that its health probes find it healthy.
            "--host-record=2.0.0.127.%s,127.0.0.2" % ZONE,
            "--txt-record=2.0.0.127.%s,\"test point\"" % ZONE]
    if os.geteuid() == 0:
        args.append("--user=root")
    for addr in listed:
        name = ".".join(reversed(addr.split("."))) + "." + ZONE
        args += ["--host-record=%s,127.0.0.2" % name, "--txt-record=%s,\"%s\"" % (name, REASON)]
    proc = subprocess.Popen(args)
    time.sleep(0.3)
    if proc.poll() is not None:
        # The free port may have been taken meanwhile by another process: another one.
        if attempt < 5:
            return start_dnsmasq(listed, attempt + 1)
        sys.exit("dnsmasq did not start")
    return proc, port


def start_delaying(listed, delay_ms):
    records = ["2.0.0.127.%s. A 127.0.0.2" % ZONE, '2.0.0.127.%s. TXT "test point"' % ZONE]
    for addr in listed:
        name = ".".join(reversed(addr.split("."))) + "." + ZONE + "."
        records += ["%s A 127.0.0.2" % name, '%s TXT "%s"' % (name, REASON)]
    zone_file = tempfile.NamedTemporaryFile("w", suffix=".zone", delete=False)
    zone_file.write("\n".join(records) + "\n")
    zone_file.close()
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "..", "dnsdelay.py"), "--port", "0",
                             "--delay-ms", str(delay_ms), "--zone-file", zone_file.name],
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().split()
    os.unlink(zone_file.name)
    if len(line) != 2 or line[0] != "ready":
        proc.kill()
        sys.exit("dnsdelay.py did not start")
    return proc, int(line[1])


def make_template(corpus, count, base=None):
    """A generated Maildir of `count` messages and its list of listed relays, in a folder under
    `base` that the caller removes: runs copy it (run_one's `template`) instead of generating
    the corpus again."""
    root = tempfile.mkdtemp(prefix="vellory-scan-corpus-", dir=base)
    subprocess.run([sys.executable, corpus, "--maildir", os.path.join(root, "Maildir"), "--count", str(count),
                    "--listed", os.path.join(root, "listed")], check=True)
    return root


def run_one(vellory, corpus, count, delay_ms, base=None, ini="", env_extra=None, stderr=False, template=None):
    """One scan in a fresh folder under `base` (default the temporary directory); `ini` adds
    lines to the [RBL] section, `env_extra` to the environment. With `stderr` the scan's
    standard error is returned too. `template` (make_template) is copied instead of generating
    the corpus."""
    root = tempfile.mkdtemp(prefix="vellory-scan-bench-", dir=base)
    try:
        maildir = os.path.join(root, "Maildir")
        listed_file = os.path.join(root, "listed")
        if template:
            shutil.copytree(os.path.join(template, "Maildir"), maildir)
            shutil.copy(os.path.join(template, "listed"), listed_file)
        else:
            subprocess.run([sys.executable, corpus, "--maildir", maildir, "--count", str(count),
                            "--listed", listed_file], check=True)
        with open(listed_file) as f:
            listed = [line.strip() for line in f if line.strip()]
        dns, port = start_delaying(listed, delay_ms) if delay_ms > 0 else start_dnsmasq(listed)
        try:
            config = os.path.join(root, "config")
            os.makedirs(os.path.join(config, "vellory"))
            with open(os.path.join(config, "vellory", "vellory.ini"), "w") as f:
                f.write("[RBL]\nEnabled=1\nServerList=%s;\nDnsServers=127.0.0.1:%d\n%s"
                        "[Store]\nMaildir=%s\n" % (ZONE, port, ini, maildir))
            runtime = os.path.join(root, "runtime")
            os.makedirs(runtime, mode=0o700)
            env = dict(os.environ, HOME=root, XDG_CONFIG_HOME=config, XDG_RUNTIME_DIR=runtime,
                       MAILDIR=maildir, **(env_extra or {}))
            env.pop("DISPLAY", None)
            err_file = os.path.join(root, "stderr")
            # The peak memory comes from GNU time, the scan's parent: a process started from
            # this one takes this one's peak along as its own (Linux keeps the larger of the
            # image it replaces and its own), and a large corpus makes this one large.
            rss_file = os.path.join(root, "peak-rss")
            with open(err_file, "w") as err:
                start = time.monotonic()
                proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_file, vellory, "--scan"],
                                        cwd=root, env=env,
                                        stdout=subprocess.PIPE, stderr=err if stderr else subprocess.DEVNULL)
                out = proc.stdout.read().decode()
                _, status, usage = os.wait4(proc.pid, 0)
                seconds = time.monotonic() - start
            if os.waitstatus_to_exitcode(status) not in (0, 1):
                sys.exit("vellory --scan failed: " + out)
            with open(rss_file) as f:
                peak = int(f.read().split()[-1])
            result = (seconds, usage.ru_utime + usage.ru_stime, peak, out.strip())
            if stderr:
                with open(err_file) as err:
                    result += (err.read(),)
            return result
        finally:
            dns.send_signal(signal.SIGTERM)
            dns.wait()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vellory", required=True)
    ap.add_argument("--counts", default="1000,10000")
    ap.add_argument("--corpus", default=os.path.join(HERE, "make_corpus.py"))
    ap.add_argument("--delay-ms", type=float, default=0)
    a = ap.parse_args()
    print("DNS answers %g ms late" % a.delay_ms)
    print("%8s %9s %10s %9s %12s  %s" % ("messages", "seconds", "msgs/s", "CPU s", "peak RSS KiB", "summary"))
    for count in (int(c) for c in a.counts.split(",")):
        seconds, cpu, rss, summary = run_one(a.vellory, a.corpus, count, a.delay_ms)
        print("%8d %9.2f %10.0f %9.2f %12d  %s" % (count, seconds, count / seconds, cpu, rss, summary))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
