#!/usr/bin/python3
"""Writes a realistic Maildir of generated messages, the same for a given seed, and the DNS
blacklist zones that list some of their relays.

  make_corpus.py --maildir DIR --count N [--seed S] [--spam-share F]
                 [--zones FILE] [--expect FILE] [--listed FILE]

Messages land in DIR/new (cur/ and tmp/ are made too). Each carries 1 to 8 Received lines in
the forms Postfix, Exim, Sendmail, Exchange and Gmail write, with public and private relay
addresses, a subject that is plain, RFC 2047 encoded or raw 8-bit in one of several charsets,
and a body of a few KB up to 1 MB, mostly multipart. Only the originating hop is an
authenticated submission.

--zones FILE   the blacklist data, one record a line: "<zone> <address> <A answer> <reason>",
               the reason running to the end of the line; every zone also lists its test point
               127.0.0.2. Lines starting with "#" are comments.
--expect FILE  "<message file name> spam|ham": the verdict of a checker that looks up every
               bracketed relay but the hop nearest the sender.
--listed FILE  every listed address, one a line (the simple scan benchmark reads this).

Every listed relay stands where each of the usual ways of choosing relays to check would look
it up: a public address in brackets, written by a hop that is neither the originating hop nor
an authenticated one, nor behind the first public hop as seen from the recipient's side
(hops on the recipient's side are private). So "spam" in the expect file is what any of
them should find. Listed relays never appear in messages meant to be good.
"""

import argparse
import base64
import os
import quopri
import random

ZONES = ["bl.bench.test", "dyn.bench.test", "combined.bench.test"]

# Addresses the checkers treat as private or local; never listed, never checked.
PRIVATE_NETS = ["10.%d.%d.", "192.168.%d.", "172.%d.%d."]

# Public-looking addresses: documentation ranges and made-up prefixes. They are only ever
# asked of the benchmark's own DNS server.
CLEAN_PREFIXES = ["198.51.100.", "192.0.2.", "62.210.%d.", "77.88.%d.", "85.214.%d.",
                  "91.198.%d.", "144.76.%d.", "212.227.%d.", "46.4.%d.", "213.165.%d."]
SPAM_PREFIXES = ["203.0.113.", "185.15.%d.", "45.33.%d.", "109.234.%d."]
GOOGLE_PREFIX = "209.85.%d."

DOMAINS = ["example.com", "example.net", "sender.example", "mail.example", "post.example",
           "shop.example", "news.example", "corp.example"]
RECIPIENT_DOMAIN = "example.org"
MTAS = ["postfix", "exim", "sendmail", "exchange", "gmail"]

# Short texts per language; each charset below names the ones it can encode.
PHRASES = {
    "en": ["Invoice for December", "Meeting on Friday", "Your order has shipped",
           "Weekly report", "Password reminder", "Holiday photos", "Budget review"],
    "de": ["Grüße aus München", "Rechnung für Dezember", "Bestellbestätigung - Größe",
           "Überweisung erhalten"],
    "fr": ["Réunion à Noël", "Votre commande a été expédiée", "Reçu de paiement"],
    "pl": ["Zażółć gęślą jaźń", "Faktura za grudzień", "Spotkanie w piątek"],
    "cs": ["Příliš žluťoučký kůň", "Schůzka v úterý"],
    "ru": ["Счёт за декабрь", "Встреча в пятницу", "Ваш заказ отправлен"],
    "el": ["Καλημέρα σας", "Τιμολόγιο Δεκεμβρίου"],
    "zh-hans": ["会议通知", "您的订单已发货", "十二月发票"],
    "zh-hant": ["會議通知", "您的訂單已出貨", "十二月發票"],
    "ja": ["会議のお知らせ", "ご注文の発送について", "請求書"],
    "ko": ["회의 안내", "주문하신 상품이 발송되었습니다"],
}
CHARSETS = [  # (charset, languages, weight)
    ("us-ascii", ["en"], 20), ("utf-8", list(PHRASES), 30), ("iso-8859-1", ["en", "de", "fr"], 10),
    ("windows-1252", ["en", "de", "fr"], 4), ("iso-8859-15", ["de", "fr"], 2),
    ("iso-8859-2", ["pl", "cs"], 4), ("koi8-r", ["ru"], 4), ("windows-1251", ["ru"], 4),
    ("iso-8859-7", ["el"], 2), ("gb2312", ["zh-hans"], 5), ("big5", ["zh-hant"], 3),
    ("shift_jis", ["ja"], 3), ("iso-2022-jp", ["ja"], 3), ("euc-kr", ["ko"], 2),
]
WORDS = ("invoice meeting report offer account update weekly family photos order shipping "
         "receipt password reminder newsletter holiday budget project draft review the and "
         "please find attached regards thanks schedule tomorrow quarterly results").split()
WEEKDAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]


class Hop:
    """One Received line and what the usual checkers read from it."""

    def __init__(self, text, bracketed=None, real=None, auth=False):
        self.text = text            # the whole field, folded, without its final line end
        self.bracketed = bracketed  # the IPv4 text in the line's first bracket pair, if any
        self.real = real            # the client address the MTA recorded, if any
        self.auth = auth            # an authenticated submission


def is_private(addr):
    a, b = (int(x) for x in addr.split(".")[:2])
    return a in (10, 127) or (a == 172 and 16 <= b <= 31) or (a == 192 and b == 168)


class Generator:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        # Popular relays recur (big providers), the rest of the pool is long tail.
        self.clean_pool = [self._address(CLEAN_PREFIXES) for _ in range(3000)]
        # Few listed relays, each sending much: dnsmasq scans its TXT records one by one for
        # every query, so thousands of them would make the DNS server the bottleneck.
        self.spam_pool = [self._address(SPAM_PREFIXES) for _ in range(400)]
        self.listings = {}  # address -> [(zone, A answer)]

    def _address(self, prefixes):
        p = self.rng.choice(prefixes)
        if "%d" in p:
            p = p % self.rng.randrange(256)
        return p + str(self.rng.randrange(1, 255))

    def clean_relay(self):
        # Zipf-like: a few relays carry much of the mail.
        i = int(len(self.clean_pool) * self.rng.random() ** 3)
        return self.clean_pool[i]

    def spam_relay(self):
        addr = self.rng.choice(self.spam_pool)
        if addr not in self.listings:
            zones = [z for z in ZONES if self.rng.random() < 0.5] or [self.rng.choice(ZONES)]
            self.listings[addr] = [(z, "127.0.0.%d" % self.rng.choice((2, 3, 4, 10, 11)))
                                   for z in zones]
        return addr

    def private(self):
        p = self.rng.choice(PRIVATE_NETS)
        if p.startswith("10."):
            p = p % (self.rng.randrange(256), self.rng.randrange(256))
        elif p.startswith("172."):
            p = p % (self.rng.randrange(16, 32), self.rng.randrange(256))
        else:
            p = p % self.rng.randrange(256)
        return p + str(self.rng.randrange(1, 255))

    def host(self, domain):
        r = self.rng
        return r.choice(["mail", "mx%d" % r.randrange(1, 9), "smtp", "out%d" % r.randrange(1, 40),
                         "relay", "mta%d" % r.randrange(1, 20)]) + "." + domain

    def qid(self, n=10):
        return "".join(self.rng.choice("0123456789ABCDEF") for _ in range(n))

    def alnum(self, n):
        return "".join(self.rng.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(n))

    # Received lines, one function per MTA, each for a hop that received from `client`.

    def received(self, mta, by, client, rdns, when, auth=False, helo_literal=None, rcpt=None):
        r = self.rng
        for_part = "\n\tfor <%s>" % rcpt if rcpt and r.random() < 0.5 else ""
        if mta == "postfix":
            if helo_literal:
                frm = "[%s] (%s [%s])" % (helo_literal, rdns or "unknown", client)
            else:
                frm = "%s (%s [%s])" % (rdns or "unknown", rdns or "unknown", client)
            tls = ("\n\t(using TLSv1.3 with cipher TLS_AES_256_GCM_SHA384 (256/256 bits)\n"
                   "\t key-exchange X25519 server-signature RSA-PSS (2048 bits))"
                   if r.random() < 0.7 else "")
            authpart = "\n\t(Authenticated sender: user%d)" % r.randrange(999) if auth else ""
            proto = "ESMTPSA" if auth else r.choice(["ESMTP", "ESMTPS", "SMTP"])
            text = "Received: from %s%s%s\n\tby %s (Postfix) with %s id 4%s%s;\n\t%s" % (
                frm, tls, authpart, by, proto, self.qid(11), for_part, when)
            return Hop(text, helo_literal or client, client, auth)
        if mta == "exim":
            helo = "[%s]" % helo_literal if helo_literal else (rdns or "localhost")
            if rdns and not helo_literal:
                frm = "%s ([%s]:%d helo=%s)" % (rdns, client, r.randrange(1024, 65535), helo)
            else:
                frm = "[%s] (helo=%s)" % (client, helo)
            proto = "esmtpsa" if auth else r.choice(["esmtp", "esmtps", "smtp"])
            tls = " (TLS1.3) tls TLS_AES_256_GCM_SHA384" if "s" in proto[4:] else ""
            trailer = "\n\t(Exim 4.96)\n\t(envelope-from <user%d@%s>)" % (
                r.randrange(999), by.split(".", 1)[1])
            text = "Received: from %s\n\tby %s with %s%s%s\n\tid 1r%s-%s-%s%s;\n\t%s" % (
                frm, by, proto, tls, trailer, self.alnum(4).upper(), self.alnum(6).upper(),
                self.alnum(2).upper(), for_part, when)
            return Hop(text, client, client, auth)
        if mta == "sendmail":
            name = rdns or "[%s]" % client
            if auth:
                frm = "%s ([%s])\n\t(authenticated bits=0)" % (
                    helo_literal and "[%s]" % helo_literal or "laptop", client)
                bracketed = helo_literal or client
            else:
                frm = "%s (%s [%s])" % (name, rdns or "[%s]" % client, client)
                bracketed = client
            text = ("Received: from %s\n\tby %s (8.17.1/8.17.1) with ESMTP id 3BI%s%06d\n"
                    "\t(version=TLSv1.3 cipher=TLS_AES_256_GCM_SHA384 bits=256 verify=NO)%s;\n\t%s"
                    % (frm, by, self.alnum(4), r.randrange(10 ** 6), for_part, when))
            return Hop(text, bracketed, client, auth)
        if mta == "exchange":
            # Exchange writes the client address in parentheses, not brackets.
            text = ("Received: from %s (%s) by %s\n (%s) with Microsoft SMTP Server\n"
                    " (version=TLS1_2, cipher=TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384) id\n"
                    " 15.2.1118.%d; %s" % (rdns or "unknown", client, by, self.private(),
                                          r.randrange(10, 60), when))
            return Hop(text, None, client, False)
        raise ValueError(mta)

    def when(self, t):
        day = 1 + (t // 86400) % 28
        rest = t % 86400
        return "%s, %d Dec 2026 %02d:%02d:%02d +0000" % (
            WEEKDAYS[(day + 0) % 7], day, rest // 3600, (rest // 60) % 60, rest % 60)

    def path(self, t, spam):
        """The Received hops, newest (top) first, and the sender's domain."""
        r = self.rng
        sender_domain = r.choice(DOMAINS)
        mine = r.choice(["postfix", "exim", "sendmail", "exchange"])
        mx = "mx.%s" % RECIPIENT_DOMAIN
        rcpt = "user@%s" % RECIPIENT_DOMAIN
        hops = []
        clock = [t + 300]  # every hop after the Date header (at t), newest first

        def stamp():
            clock[0] -= r.randrange(1, 30)
            return self.when(clock[0])

        # Recipient side: internal hops after the MX, all private.
        for _ in range(r.choice((0, 0, 1, 1, 2))):
            inner = r.choice(["postfix", "exim", "exchange"])
            hops.append(self.received(inner, "mbox%d.%s" % (r.randrange(1, 5), RECIPIENT_DOMAIN),
                                      self.private(), "filter.%s" % RECIPIENT_DOMAIN, stamp(),
                                      rcpt=rcpt))
        # The MX hop: the sender's outbound relay, public.
        style = r.choice(MTAS)
        if style == "gmail":
            out = GOOGLE_PREFIX % r.randrange(256) + str(r.randrange(1, 255))
            outname = "mail-%s-f%d.google.com" % (self.alnum(3), r.randrange(1, 99))
        else:
            out = self.spam_relay() if spam else self.clean_relay()
            outname = self.host(sender_domain) if r.random() < 0.85 else None
        mx_mta = "postfix" if mine == "exchange" else mine  # an Exchange site's edge is Postfix
        hops.append(self.received(mx_mta, mx, out, outname, stamp(), rcpt=rcpt))
        # Sender side: relays, then the originating (authenticated) hop.
        if style == "gmail":
            auth_client = r.random() < 0.4
            if auth_client:
                client = self.clean_relay()
                helo = self.private() if r.random() < 0.5 else None
                bracketed = helo or client
                hops.append(Hop(
                    "Received: from [%s] ([%s])\n        by smtp.gmail.com with ESMTPSA id "
                    "%s-%s.%d.2026.12.%02d.%02d.%02d.%02d\n        for <%s>\n        "
                    "(version=TLS1_3 cipher=TLS_AES_256_GCM_SHA384 bits=256/256);\n        %s"
                    % (helo or client, client, self.alnum(3), self.alnum(20), r.randrange(99),
                       1 + r.randrange(28), r.randrange(24), r.randrange(60), r.randrange(60),
                       rcpt, stamp()), bracketed, client, True))
            else:
                hops.append(Hop("Received: by 2002:a05:6a10:%x:b0:%x:%x:%x with SMTP id %s;\n"
                                "        %s" % (r.randrange(65536), r.randrange(4096),
                                                r.randrange(65536), r.randrange(65536),
                                                self.alnum(12), stamp())))
        else:
            sender_mta = style
            for _ in range(r.choice((0, 0, 1, 1, 2, 3))):
                inner = self.private() if r.random() < 0.6 else self.clean_relay()
                hops.append(self.received(sender_mta if sender_mta != "exchange" else "postfix",
                                          self.host(sender_domain), inner,
                                          "relay.%s" % sender_domain, stamp()))
            if sender_mta == "exchange":
                if r.random() < 0.5:  # mailbox server to edge, then the client over MAPI
                    hops.append(self.received("exchange", "edge.%s" % sender_domain,
                                              self.private(), "mbx.%s" % sender_domain, stamp()))
                hops.append(Hop("Received: from mbx.%s ([fe80::%x:%x:%x:%x]) by mbx.%s\n"
                                " ([fe80::%x:%x:%x:%x%%12]) with mapi id 15.02.1118.040; %s" % (
                                    sender_domain, *(r.randrange(65536) for _ in range(4)),
                                    sender_domain, *(r.randrange(65536) for _ in range(4)),
                                    stamp())))
            elif r.random() < 0.15:
                # A message straight from a server's own cron or script: no submission hop.
                pass
            else:
                client = self.private() if r.random() < 0.3 else self.clean_relay()
                helo = self.private() if r.random() < 0.3 and not is_private(client) else None
                hops.append(self.received(sender_mta, "smtp.%s" % sender_domain, client,
                                          None if helo else "dsl-%s.isp.example" % self.alnum(6),
                                          stamp(), auth=True, helo_literal=helo))
        # Keep at most 8 lines: drop sender-side relays in the middle first.
        while len(hops) > 8:
            del hops[-2]
        return hops, sender_domain

    def subject_and_charset(self):
        r = self.rng
        charset, langs, _ = r.choices(CHARSETS, weights=[c[2] for c in CHARSETS])[0]
        text = r.choice(PHRASES[r.choice(langs)])
        if r.random() < 0.3:
            text += " " + " ".join(r.choice(WORDS) for _ in range(r.randrange(1, 5)))
        raw = text.encode(charset)
        if charset == "us-ascii":
            return raw, charset, text
        form = r.random()
        if form < 0.45:      # RFC 2047 B
            enc = "=?%s?B?%s?=" % (charset, base64.b64encode(raw).decode())
            return enc.encode(), charset, text
        if form < 0.75:      # RFC 2047 Q
            q = quopri.encodestring(raw, header=True).decode().replace("=\n", "")
            return ("=?%s?Q?%s?=" % (charset, q)).encode(), charset, text
        if charset == "iso-2022-jp":  # 7-bit escapes, written as they stand
            return raw, charset, text
        return raw, charset, text    # raw 8-bit

    def text_body(self, charset, size):
        r = self.rng
        langs = [c[1] for c in CHARSETS if c[0] == charset][0]
        lines, n = [], 0
        while n < size:
            if r.random() < 0.3:
                line = r.choice(PHRASES[r.choice(langs)])
            else:
                line = " ".join(r.choice(WORDS) for _ in range(r.randrange(6, 14)))
            lines.append(line)
            n += len(line) + 1
        return "\n".join(lines).encode(charset, "replace")

    def body(self, charset, boundary):
        """(Content-Type header value, Content-Transfer-Encoding or None, body bytes)."""
        r = self.rng
        kind = r.random()
        cs = '; charset="%s"' % charset
        if kind < 0.25:   # a single text part
            text = self.text_body(charset, r.randrange(1500, 12000))
            return "text/plain" + cs, "8bit" if any(b > 127 for b in text) else None, text
        plain = self.text_body(charset, r.randrange(1000, 8000))
        html = (b"<html><body><p>" + plain.replace(b"\n", b"</p>\n<p>") + b"</p></body></html>")
        alt_b = boundary + "alt"
        alt = (b"--%s\nContent-Type: text/plain%s\nContent-Transfer-Encoding: 8bit\n\n%s\n"
               b"--%s\nContent-Type: text/html%s\nContent-Transfer-Encoding: quoted-printable\n\n"
               b"%s\n--%s--\n" % (alt_b.encode(), cs.encode(), plain, alt_b.encode(),
                                  cs.encode(), quopri.encodestring(html), alt_b.encode()))
        if kind < 0.65:
            return 'multipart/alternative; boundary="%s"' % alt_b, None, alt
        # With attachments: most small, some large, a few close to 1 MB.
        parts = [b'--%s\nContent-Type: multipart/alternative; boundary="%s"\n\n%s' % (
            boundary.encode(), alt_b.encode(), alt)]
        room = 700000  # raw bytes; base64 makes the message at most about 1 MB
        for _ in range(r.choice((1, 1, 1, 2, 3))):
            s = r.random()
            size = min(room, r.randrange(5000, 60000) if s < 0.8 else
                       r.randrange(60000, 300000) if s < 0.95 else r.randrange(300000, 700000))
            room -= size
            if size < 1000:
                break
            name, ctype = r.choice([("report.pdf", "application/pdf"),
                                    ("photo.jpg", "image/jpeg"),
                                    ("data.xlsx", "application/vnd.openxmlformats-"
                                     "officedocument.spreadsheetml.sheet"),
                                    ("archive.zip", "application/zip")])
            payload = base64.encodebytes(r.randbytes(size))
            parts.append(b'--%s\nContent-Type: %s; name="%s"\nContent-Disposition: attachment; '
                         b'filename="%s"\nContent-Transfer-Encoding: base64\n\n%s' % (
                             boundary.encode(), ctype.encode(), name.encode(), name.encode(),
                             payload))
        return ('multipart/mixed; boundary="%s"' % boundary, None,
                b"".join(parts) + b"--%s--\n" % boundary.encode())

    def message(self, i, spam):
        r = self.rng
        t = 86400 + i * 37 + r.randrange(30)
        hops, domain = self.path(t, spam)
        subject, charset, _ = self.subject_and_charset()
        boundary = "=_b%s" % self.alnum(16)
        ctype, cte, body = self.body(charset, boundary)
        who = r.choice(["Alice Example", "Bob", "Jürgen Müller", "Иван Петров", "李雷"])
        if all(ord(c) < 128 for c in who):
            frm = '"%s" <%s@%s>' % (who, who.split()[0].lower(), domain)
        else:
            frm = "=?utf-8?B?%s?= <sender%d@%s>" % (
                base64.b64encode(who.encode()).decode(), r.randrange(500), domain)
        head = [h.text.encode() for h in hops]
        head += [b"From: " + frm.encode(), b"To: user@" + RECIPIENT_DOMAIN.encode(),
                 b"Subject: " + subject, b"Date: " + self.when(t).encode(),
                 b"Message-ID: <%d.%s@%s>" % (i, self.alnum(12).encode(), domain.encode()),
                 b"MIME-Version: 1.0", b"Content-Type: " + ctype.encode()]
        if cte:
            head.append(b"Content-Transfer-Encoding: " + cte.encode())
        if r.random() < 0.4:
            head.append(b"DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=%s; s=sel1;\n"
                        b"\th=from:to:subject:date:message-id; bh=%s;\n\tb=%s" % (
                            domain.encode(), base64.b64encode(r.randbytes(32)),
                            b"\n\t ".join(base64.b64encode(r.randbytes(48))
                                          for _ in range(4))))
        if r.random() < 0.3:
            head.append(b"List-Unsubscribe: <mailto:unsubscribe@%s>" % domain.encode())
        data = b"\n".join(head) + b"\n\n" + body
        if r.random() < 0.03:
            data = data.replace(b"\n", b"\r\n")
        return data, hops

    def zone_records(self):
        for zone in ZONES:
            yield zone, "127.0.0.2", "127.0.0.2", "Test point of %s" % zone
        for addr in sorted(self.listings, key=lambda a: tuple(int(x) for x in a.split("."))):
            for zone, answer in self.listings[addr]:
                yield zone, addr, answer, "Listed by %s, see http://%s/q?ip=%s" % (zone, zone, addr)


def checked_relays(hops):
    """The relays a checker asks about when it takes the first bracketed IPv4 of each line and
    passes over the one nearest the sender and the private ones."""
    found = [h.bracketed for h in hops if h.bracketed]
    if len(found) > 1:
        found.pop()
    return [a for a in found if not is_private(a)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--maildir", required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--seed", type=int, default=6)
    ap.add_argument("--spam-share", type=float, default=0.2)
    ap.add_argument("--zones")
    ap.add_argument("--expect")
    ap.add_argument("--listed")
    a = ap.parse_args()
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(a.maildir, sub), mode=0o700, exist_ok=True)
    gen = Generator(a.seed)
    expect = []
    for i in range(a.count):
        spam = gen.rng.random() < a.spam_share
        while True:
            data, hops = gen.message(i, spam)
            listed = any(addr in gen.listings for addr in checked_relays(hops))
            # A spam path whose listed relay no checker would ask about (sent through Google,
            # whose relays are never listed, or with the MX hop nearest the sender) is drawn
            # again.
            if listed == spam:
                break
        name = "1766000000.M%06dP1.bench" % i
        with open(os.path.join(a.maildir, "tmp", name), "wb") as f:
            f.write(data)
        os.rename(os.path.join(a.maildir, "tmp", name), os.path.join(a.maildir, "new", name))
        expect.append("%s %s\n" % (name, "spam" if spam else "ham"))
    if a.zones:
        with open(a.zones, "w") as f:
            f.write("# zone address A-answer reason\n")
            f.writelines("%s %s %s %s\n" % rec for rec in gen.zone_records())
    if a.expect:
        with open(a.expect, "w") as f:
            f.writelines(expect)
    if a.listed:
        with open(a.listed, "w") as f:
            f.writelines(addr + "\n" for addr in sorted(gen.listings))


if __name__ == "__main__":
    main()
