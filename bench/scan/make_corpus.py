#!/usr/bin/python3
"""Writes a Maildir of generated messages for the scan benchmark, the same for a given seed.

  make_corpus.py --maildir DIR --count N [--seed S] [--listed FILE]

Every message lands in DIR/new. About one in ten came through a relay of the "listed" range;
those addresses are written, one per line, to FILE so the benchmark's DNS server can list
them. A realistic corpus generator can replace this one as long as it keeps these options.
"""

import argparse
import os
import random

LISTED_NET = "203.0.113."      # relays the benchmark's zone lists
CLEAN_NETS = ["198.51.100.", "192.0.2.", "100.64.1."]
PRIVATE_NETS = ["10.1.2.", "192.168.7.", "172.16.5."]
CHARSETS = ["us-ascii", "utf-8", "iso-8859-1", "gb2312", "big5", "koi8-r", None]
WORDS = ("invoice meeting report offer account update weekly family photos order shipping "
         "receipt password reminder newsletter holiday budget project draft review").split()


def relay_line(rng, by, addr, when):
    return ("Received: from mx%d.example.net (mx%d.example.net [%s])\n"
            "\tby %s with ESMTP id %08X;\n\t%s\n" % (
                rng.randrange(100), rng.randrange(100), addr, by, rng.getrandbits(32), when))


def message(rng, i, listed):
    when = "Fri, %02d Dec 2026 %02d:%02d:%02d +0000" % (
        1 + i % 28, rng.randrange(24), rng.randrange(60), rng.randrange(60))
    hops = []
    if rng.random() < 0.3:
        hops.append(rng.choice(PRIVATE_NETS) + str(rng.randrange(1, 255)))
    if rng.random() < 0.1:
        addr = LISTED_NET + str(rng.randrange(1, 255))
        listed.add(addr)
    else:
        addr = rng.choice(CLEAN_NETS) + str(rng.randrange(1, 255))
    hops.append(addr)
    hops.append(rng.choice(CLEAN_NETS) + str(rng.randrange(1, 255)))  # origin: never checked
    received = "".join(relay_line(rng, "mail.example.org", a, when) for a in hops)
    subject = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(2, 8)))
    charset = rng.choice(CHARSETS)
    ctype = "text/plain" + ('; charset="%s"' % charset if charset else "")
    body = "\n".join(" ".join(rng.choice(WORDS) for _ in range(12))
                     for _ in range(rng.randrange(3, 40)))
    return (received +
            "From: sender%d@example.com\n"
            "To: user@example.org\n"
            "Subject: %s\n"
            "Date: %s\n"
            "Message-ID: <%d.%08x@example.com>\n"
            "MIME-Version: 1.0\n"
            "Content-Type: %s\n"
            "\n%s\n" % (i % 500, subject, when, i, rng.getrandbits(32), ctype, body)).encode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--maildir", required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--seed", type=int, default=6)
    ap.add_argument("--listed")
    a = ap.parse_args()
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(a.maildir, sub), mode=0o700, exist_ok=True)
    rng = random.Random(a.seed)
    listed = set()
    for i in range(a.count):
        name = "1766000000.M%06dP1.bench" % i
        with open(os.path.join(a.maildir, "tmp", name), "wb") as f:
            f.write(message(rng, i, listed))
        os.rename(os.path.join(a.maildir, "tmp", name), os.path.join(a.maildir, "new", name))
    if a.listed:
        with open(a.listed, "w") as f:
            f.writelines(addr + "\n" for addr in sorted(listed))


if __name__ == "__main__":
    main()
