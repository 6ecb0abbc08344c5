#!/usr/bin/python3
"""A tiny DNS server on UDP for tests of the internet check.

    dns_stub.py --mode MODE [--address 127.0.0.1] [--port 0] [--log FILE]

It prints the bound port as its first line of standard output, then answers every query
according to MODE:
  a          one A record (192.0.2.1) for the asked name
  empty      NOERROR without any answer record
  nxdomain   rcode 3 (name error)
  servfail   rcode 2 (server failure)
  malformed  an A record whose data is 3 bytes long
  silence    no reply at all
With --log, each query is appended as one JSON line: {"name", "type", "edns"}, where edns is the
advertised UDP payload size or null when the query carried no OPT record.
"""
import argparse
import json
import signal
import socket
import struct
import sys


def read_name(msg, off):
    labels = []
    while True:
        n = msg[off]
        off += 1
        if n == 0:
            return ".".join(labels), off
        labels.append(msg[off:off + n].decode("ascii", "replace"))
        off += n


def parse_query(msg):
    qid, flags, qd, an, ns, ar = struct.unpack("!6H", msg[:12])
    name, off = read_name(msg, 12)
    qtype, qclass = struct.unpack("!2H", msg[off:off + 4])
    question = msg[12:off + 4]
    off += 4
    edns = None
    for _ in range(an + ns + ar):
        _, off = read_name(msg, off)
        rtype, rclass, _ttl, rdlen = struct.unpack("!2HIH", msg[off:off + 10])
        off += 10 + rdlen
        if rtype == 41:
            edns = rclass
    return qid, flags, name, qtype, question, edns


def reply(mode, qid, flags, question, edns):
    rcode = {"nxdomain": 3, "servfail": 2}.get(mode, 0)
    answers = b""
    if mode == "a":
        answers = b"\xc0\x0c" + struct.pack("!2HIH", 1, 1, 60, 4) + socket.inet_aton("192.0.2.1")
    elif mode == "malformed":
        answers = b"\xc0\x0c" + struct.pack("!2HIH", 1, 1, 60, 3) + b"\x01\x02\x03"
    ancount = 1 if answers else 0
    opt = b""
    if edns is not None:
        opt = b"\x00" + struct.pack("!2HIH", 41, 4096, 0, 0)
    out_flags = 0x8000 | (flags & 0x0100) | 0x0080 | rcode
    header = struct.pack("!6H", qid, out_flags, 1, ancount, 0, 1 if opt else 0)
    return header + question + answers + opt


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", required=True,
                    choices=["a", "empty", "nxdomain", "servfail", "malformed", "silence"])
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--log")
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.address, args.port))
    print(sock.getsockname()[1], flush=True)
    while True:
        msg, peer = sock.recvfrom(65535)
        try:
            qid, flags, name, qtype, question, edns = parse_query(msg)
        except (IndexError, struct.error):
            continue
        if args.log:
            with open(args.log, "a") as f:
                f.write(json.dumps({"name": name, "type": qtype, "edns": edns}) + "\n")
        if args.mode != "silence":
            sock.sendto(reply(args.mode, qid, flags, question, edns), peer)


if __name__ == "__main__":
    main()
