#!/usr/bin/python3
"""IMAP benchmark: `vellory --scan` with [Store] Backend=imap over one folder of generated
messages on a Dovecot of its own on 127.0.0.1, then the resting cost of `vellory --headless`
watching that account with IDLE open.

  run_imap_bench.py --vellory PATH [--count 10000] [--delays 0,50] [--idle-seconds 65]

The messages come from ../scan/make_corpus.py (about one in ten through a listed relay) and are
delivered into the INBOX's new/ before the server starts; the server indexes them before the
scan is timed, so the row is Vellory's pace and not Dovecot's first look at the folder. The DNS
server is the scan benchmark's: dnsmasq at 0 ms, ../dnsdelay.py at any other delay. The
connection is plain IMAP on loopback (Security=plain), so TLS's cost per byte is left out; one
login per run.

For each delay it prints a row: messages, seconds, messages per second, Vellory's CPU seconds
(user and system, from wait4's rusage), CPU milliseconds per message, its peak resident memory,
and the summary the scan printed. Then, after the 0 ms scan, `--headless` on the same, now
screened, account: its resident memory and CPU time over --idle-seconds with IDLE open (one
NOOP and STATUS round falls within 65 s), and the resident memory of Dovecot's imap process
serving that one connection. Every server it starts is stopped before it exits.
"""

import argparse
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scan"))
from run_scan_bench import ZONE, start_delaying, start_dnsmasq  # noqa: E402

USER = "bench"
PASSWORD = "bench-pw"
CLK_TCK = os.sysconf("SC_CLK_TCK")


def free_tcp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def run_account():
    """The account the server runs as: nobody under root (Dovecot refuses to give mail to
    root), else the one running the benchmark."""
    return pwd.getpwnam("nobody") if os.geteuid() == 0 else pwd.getpwuid(os.geteuid())


def as_server_user(args):
    if os.geteuid() != 0:
        return args
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"] + args


class Dovecot:
    """Dovecot on 127.0.0.1 serving the one user's Maildir, everything inside `folder`."""

    def __init__(self, folder, maildir):
        self.folder = folder
        self.port = free_tcp_port()
        self.conf = os.path.join(folder, "dovecot.conf")
        account = run_account()
        group = subprocess.run(["id", "-gn", account.pw_name], capture_output=True, text=True).stdout.strip()
        for sub in ("run", "state"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        with open(os.path.join(folder, "passwd"), "w") as f:
            f.write("%s:{PLAIN}%s:%d:%d::%s\n" % (USER, PASSWORD, account.pw_uid, account.pw_gid,
                                                 os.path.dirname(maildir)))
        with open(self.conf, "w") as f:
            f.write("""protocols = imap
listen = 127.0.0.1
base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
default_internal_user = {u}
default_internal_group = {g}
default_login_user = {u}
ssl = no
disable_plaintext_auth = no
auth_failure_delay = 0
mail_location = maildir:{m}
passdb {{
  driver = passwd-file
  args = {d}/passwd
}}
userdb {{
  driver = passwd-file
  args = {d}/passwd
}}
service anvil {{
  chroot =
}}
service imap-login {{
  chroot =
  inet_listener imap {{
    address = 127.0.0.1
    port = {p}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
namespace inbox {{
  inbox = yes
  mailbox Junk {{
    special_use = \\Junk
    auto = create
  }}
}}
""".format(d=folder, u=account.pw_name, g=group, m=maildir, p=self.port))
        if os.geteuid() == 0:
            subprocess.run(["chown", "-R", "nobody:nogroup", folder], check=True)
        self.proc = subprocess.Popen(as_server_user(["/usr/sbin/dovecot", "-F", "-c", self.conf]),
                                     start_new_session=True)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        else:
            self.stop()
            sys.exit("dovecot did not start")

    def index(self):
        """Has the server index the INBOX, as it would have long before a user's scan."""
        subprocess.run(as_server_user(["/usr/bin/doveadm", "-c", self.conf, "index", "-u", USER, "INBOX"]),
                       check=True)

    def imap_rss_kib(self):
        """The resident memory of the imap processes serving the user (one per connection)."""
        out = subprocess.run(["ps", "-s", str(self.proc.pid), "-o", "rss=,args="],
                             capture_output=True, text=True).stdout
        return [int(line.split()[0]) for line in out.splitlines()
                if line.split()[1:2] == ["dovecot/imap"] or "dovecot/imap " in line]

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()


def write_settings(root, port, dns_port):
    config = os.path.join(root, "vellory.ini")
    with open(config, "w") as f:
        f.write("[Store]\nBackend=imap\n"
                "[RBL]\nEnabled=1\nServerList=%s;\nDnsServers=127.0.0.1:%d\n"
                "[IMAP]\nHost=127.0.0.1\nPort=%d\nSecurity=plain\nUser=%s\nFolders=INBOX\n"
                "PasswordCommand=printf '%%s\\n' '%s'\n" % (ZONE, dns_port, port, USER, PASSWORD))
    return config


def environment(root):
    runtime = os.path.join(root, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env = dict(os.environ, HOME=root, XDG_CONFIG_HOME=os.path.join(root, "config"),
               XDG_STATE_HOME=os.path.join(root, "state"), XDG_RUNTIME_DIR=runtime,
               MAILDIR=os.path.join(root, "no-maildir"))
    env.pop("DISPLAY", None)
    return env


def proc_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def proc_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def measure_idle(vellory, root, config, server, seconds):
    log = os.path.join(root, "log.txt")
    proc = subprocess.Popen([vellory, "--headless", "--config", config], cwd=root, env=environment(root),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if os.path.exists(log) and "[IMAP] logged in" in open(log, errors="replace").read():
                break
            time.sleep(0.2)
        else:
            sys.exit("vellory --headless did not log in")
        time.sleep(5)  # the catch-up pass (nothing new) and the first IDLE
        cpu0, t0 = proc_cpu_seconds(proc.pid), time.monotonic()
        time.sleep(seconds)
        cpu1, t1 = proc_cpu_seconds(proc.pid), time.monotonic()
        rss = proc_rss_kib(proc.pid)
        imap = server.imap_rss_kib()
        return rss, cpu1 - cpu0, t1 - t0, imap
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait()


def run_one(vellory, pristine, listed, count, delay_ms, idle_seconds):
    root = tempfile.mkdtemp(prefix="vellory-imap-bench-")
    os.chmod(root, 0o755)
    try:
        maildir = os.path.join(root, "home", "Maildir")
        shutil.copytree(pristine, maildir)
        server = Dovecot(os.path.join(root, "dovecot"), maildir)
        if os.geteuid() == 0:
            subprocess.run(["chown", "-R", "nobody:nogroup", os.path.join(root, "home")], check=True)
        try:
            server.index()
            dns, dns_port = start_delaying(listed, delay_ms) if delay_ms > 0 else start_dnsmasq(listed)
            try:
                config = write_settings(root, server.port, dns_port)
                start = time.monotonic()
                proc = subprocess.Popen([vellory, "--scan", "--config", config], cwd=root, env=environment(root),
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                out = proc.stdout.read().decode()
                _, status, usage = os.wait4(proc.pid, 0)
                seconds = time.monotonic() - start
                if os.waitstatus_to_exitcode(status) not in (0, 1):
                    sys.exit("vellory --scan failed: " + out)
                cpu = usage.ru_utime + usage.ru_stime
                print("%6g %8d %9.2f %8.0f %8.2f %8.2f %9d  %s" % (
                    delay_ms, count, seconds, count / seconds, cpu, 1000 * cpu / count, usage.ru_maxrss,
                    out.strip().splitlines()[0] if out.strip() else ""))
                sys.stdout.flush()
                if idle_seconds:
                    return measure_idle(vellory, root, config, server, idle_seconds)
                return None
            finally:
                dns.send_signal(signal.SIGTERM)
                dns.wait()
        finally:
            server.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vellory", required=True)
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--delays", default="0,50")
    ap.add_argument("--idle-seconds", type=float, default=65)
    ap.add_argument("--corpus", default=os.path.join(HERE, "..", "scan", "make_corpus.py"))
    a = ap.parse_args()
    a.vellory = os.path.abspath(a.vellory)

    corpus_root = tempfile.mkdtemp(prefix="vellory-imap-corpus-")
    try:
        pristine = os.path.join(corpus_root, "Maildir")
        listed_file = os.path.join(corpus_root, "listed")
        subprocess.run([sys.executable, a.corpus, "--maildir", pristine, "--count", str(a.count),
                        "--listed", listed_file], check=True)
        for sub in ("cur", "tmp"):
            os.makedirs(os.path.join(pristine, sub), exist_ok=True)
        with open(listed_file) as f:
            listed = [line.strip() for line in f if line.strip()]

        print("%6s %8s %9s %8s %8s %8s %9s  %s" % ("DNS ms", "messages", "seconds", "msgs/s", "CPU s",
                                                   "CPU ms/m", "RSS KiB", "summary"))
        idle = None
        for delay in (float(d) for d in a.delays.split(",")):
            result = run_one(a.vellory, pristine, listed, a.count, delay, a.idle_seconds if delay == 0 else 0)
            idle = idle or result
        if idle:
            rss, cpu, window, imap = idle
            print("idle with IDLE open: RSS %d KiB, CPU %.3f s in %.0f s (%.3f %%); Dovecot's imap process: %s KiB"
                  % (rss, cpu, window, 100 * cpu / window, ", ".join(str(r) for r in imap) or "?"))
    finally:
        shutil.rmtree(corpus_root, ignore_errors=True)


if __name__ == "__main__":
    main()
