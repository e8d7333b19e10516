#!/usr/bin/python3
"""A small authoritative DNS server for benchmarks that delays every answer.

  dnsdelay.py --port PORT --delay-ms MS [--bind 127.0.0.1]
              [--zone-file FILE ...] [--record 'NAME [TTL] [IN] TYPE VALUE' ...]

Records are written in zone-file (master file) form, one a line, in the files or as
--record arguments, e.g.

  2.0.0.127.zen.example. 60 IN A 127.0.0.2
  1.2.0.192.zen.example. TXT "Listed: see the operator's page"
  *.world.example. A 127.0.0.2        (a wildcard: the name and every name below it)

Names without a trailing dot are taken from the root. A query for a name with records of its
type gets them; a name holding a CNAME gets the CNAME (and the target's records of the type
when they are here too); a known name without that type gets an empty answer; any other name
NXDOMAIN. A negative answer carries the SOA of the zone the name lies in, when the records
hold one. Every answer leaves after --delay-ms milliseconds, without holding back the answers of
other queries meanwhile. UDP only.

With --port 0 a free port is taken. Once the socket is bound the server prints "ready PORT" on
stdout (one line, flushed), so a caller can wait for it; it runs until SIGTERM or SIGINT.
"""

import argparse
import asyncio
import collections
import signal
import struct
import sys

from dnslib import CLASS, QTYPE, RCODE, RR, DNSLabel, DNSRecord


class Zone:
    def __init__(self, records):
        self.names = {}
        for rr in records:
            self.names.setdefault(self.key(rr.rname), []).append(rr)
        # apex -> its SOA record, and the same in wire form with names uncompressed: a negative
        # answer is then made of bytes without dnslib, which costs more than the rest of the
        # answer's way.
        self.soa = {}
        self.soa_wire = {}
        for apex, rrs in self.names.items():
            soa = next((rr for rr in rrs if rr.rtype == QTYPE.SOA), None)
            if soa:
                body = (wire_name(str(soa.rdata.mname)) + wire_name(str(soa.rdata.rname))
                        + struct.pack("!5I", *soa.rdata.times))
                self.soa[apex] = soa
                self.soa_wire[apex] = (wire_name(apex) + struct.pack("!HHIH", QTYPE.SOA, CLASS.IN,
                                                                     soa.ttl, len(body)) + body)

    @staticmethod
    def key(label):
        return str(label).lower().rstrip(".") + "."

    def holder(self, key):
        """The key whose records answer for `key`: its own, else the nearest wildcard above it;
        None when no records do."""
        if key in self.names:
            return key
        labels = key.rstrip(".").split(".")
        for i in range(1, len(labels)):
            wildcard = "*." + ".".join(labels[i:]) + "."
            if wildcard in self.names:
                return wildcard
        return None

    def soa_apex(self, key):
        """The apex of the zone `key` lies in: the nearest name at or above it with an SOA."""
        labels = key.rstrip(".").split(".")
        for i in range(len(labels)):
            apex = ".".join(labels[i:]) + "."
            if apex in self.soa:
                return apex
        return None

    def lookup(self, name):
        """The records of the name: its own, else those of the nearest wildcard above it."""
        key = self.key(name)
        holder = self.holder(key)
        if holder is None or holder == key:
            return self.names.get(key)
        return [self.rename(rr, name) for rr in self.names[holder]]

    @staticmethod
    def rename(rr, name):
        return RR(rname=name, rtype=rr.rtype, rclass=rr.rclass, ttl=rr.ttl, rdata=rr.rdata)

    def answer(self, request):
        reply = request.reply()
        q = request.q
        records = self.lookup(q.qname)
        if records is None:
            reply.header.rcode = RCODE.NXDOMAIN
            self.add_soa(reply, q.qname)
            return reply
        matching = [rr for rr in records if rr.rtype == q.qtype]
        if not matching and q.qtype != QTYPE.CNAME:
            for cname in (rr for rr in records if rr.rtype == QTYPE.CNAME):
                reply.add_answer(cname)
                target = self.lookup(cname.rdata.label) or []
                matching = [rr for rr in target if rr.rtype == q.qtype]
        for rr in matching:
            reply.add_answer(rr)
        if not reply.rr:
            self.add_soa(reply, q.qname)
        return reply

    def negative_tail(self, data):
        """The answer to the query in `data`, from its flags on, when it is NXDOMAIN: a
        single plain question for a name with no records here. None for every other query,
        which dnslib answers."""
        if len(data) < 12 or data[2] & 0xF8 or data[4:10] != b"\x00\x01\x00\x00\x00\x00":
            return None  # a response, another opcode, or not exactly one question
        labels, at = [], 12
        while at < len(data) and data[at]:
            length = data[at]
            if length > 63 or at + 1 + length > len(data):
                return None  # a compression pointer or a cut name: dnslib decides
            labels.append(data[at + 1:at + 1 + length].decode("ascii", "replace").lower())
            at += 1 + length
        if at + 5 > len(data) or struct.unpack_from("!H", data, at + 3)[0] != CLASS.IN:
            return None
        key = ".".join(labels) + "."
        if self.holder(key) is not None:
            return None
        question = data[12:at + 5]
        apex = self.soa_apex(key)
        soa = self.soa_wire[apex] if apex else b""
        # Flags as dnslib's reply makes them: the query's, with QR, AA and RA set, NXDOMAIN.
        flags = (struct.unpack_from("!H", data, 2)[0] | 0x8480) & ~0x000F | RCODE.NXDOMAIN
        return (struct.pack("!HHHHH", flags, 1, 0, 1 if soa else 0, 0) + question + soa)

    def add_soa(self, reply, name):
        """The SOA of the zone the name lies in, for a negative answer: as an authoritative
        server sends it, so a resolver may keep the answer for the SOA's minimum TTL."""
        apex = self.soa_apex(self.key(name))
        if apex:
            reply.add_auth(self.soa[apex])


class DelayingServer(asyncio.DatagramProtocol):
    """Every answer is as late as every other, so the answers waiting form a queue in the
    order they are due: one sender drains it, where a timer per answer would cost more than
    the answer. An answer once made is kept for the same question (all of a query but its id),
    so the server keeps up with tools that ask many thousands of questions a second."""

    def __init__(self, zone, delay):
        self.zone = zone
        self.delay = delay
        self.transport = None
        self.answers = {}
        self.due = collections.deque()  # (time due, answer, address)
        self.wake = asyncio.Event()

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        question = data[2:]
        tail = self.answers.get(question)
        if tail is None:
            tail = self.zone.negative_tail(data)
        if tail is None:
            try:
                request = DNSRecord.parse(data)
            except Exception:
                return  # not a query: no answer, as a server would drop it
            if request.q is None or request.q.qclass != CLASS.IN:
                return
            tail = self.zone.answer(request).pack()[2:]
        self.answers[question] = tail
        self.due.append((asyncio.get_running_loop().time() + self.delay, data[:2] + tail, addr))
        self.wake.set()

    async def send_when_due(self):
        loop = asyncio.get_running_loop()
        while True:
            if not self.due:
                self.wake.clear()
                await self.wake.wait()
                continue
            late = self.due[0][0] - loop.time()
            if late > 0:
                await asyncio.sleep(late)
            now = loop.time()
            while self.due and self.due[0][0] <= now:
                _, packed, addr = self.due.popleft()
                self.transport.sendto(packed, addr)


def wire_name(name):
    return b"".join(bytes([len(label)]) + label for label in
                    name.rstrip(".").encode("ascii").split(b".") if label) + b"\x00"


def read_records(files, lines):
    text = []
    for path in files:
        with open(path, encoding="utf-8") as f:
            text.append(f.read())
    text.extend(lines)
    return RR.fromZone("\n".join(text))


async def serve(args, zone):
    loop = asyncio.get_running_loop()
    transport, server = await loop.create_datagram_endpoint(
        lambda: DelayingServer(zone, args.delay_ms / 1000.0), local_addr=(args.bind, args.port))
    sender = asyncio.ensure_future(server.send_when_due())
    print("ready", transport.get_extra_info("sockname")[1], flush=True)
    stop = loop.create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set_result, None)
    await stop
    sender.cancel()
    transport.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, required=True, help="UDP port; 0 takes a free one")
    parser.add_argument("--delay-ms", type=float, required=True, help="delay of every answer")
    parser.add_argument("--bind", default="127.0.0.1", help="address to listen on (127.0.0.1)")
    parser.add_argument("--zone-file", action="append", default=[], help="records in zone-file form")
    parser.add_argument("--record", action="append", default=[], help="one record in zone-file form")
    args = parser.parse_args()
    try:
        zone = Zone(read_records(args.zone_file, args.record))
    except Exception as e:  # dnslib's parser raises plain exceptions on bad lines
        print(f"dnsdelay: bad zone data: {e}", file=sys.stderr)
        return 2
    asyncio.run(serve(args, zone))
    return 0


if __name__ == "__main__":
    sys.exit(main())
