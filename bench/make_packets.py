#!/usr/bin/env python3
"""Writes type 2+ packets of echomail from 2:5020/2 to 2:5020/1.

    make_packets.py DIR COUNT AREAS [PER_PACKET]

COUNT messages over AREAS echo areas (BENCH.AREA.001 ...), PER_PACKET
(default 100) to a packet, named 00000001.pkt and up. The output depends on
the arguments only. DIR/manifest gets one line per area: the tag, the number
of messages and the sum of their numbers (each subject is "Message N"), so
that a reader can check that every message arrived once and in its area.
"""
import os
import struct
import sys


def tag_of(area):
    return "BENCH.AREA.%03d" % (area + 1)


def packet_header():
    # 58 bytes: orig node, dest node, a fixed date, baud, type 2, orig net,
    # dest net, product, revision, no password, zones, aux net, capability
    # word (and its swapped copy), orig and dest point, product data.
    return struct.pack("<HHHHHHHHHHHHBB8sHHHHBBHHHHHI",
                       2, 1, 2024, 0, 1, 12, 0, 0, 0, 2, 5020, 5020, 0xFE, 1,
                       b"", 2, 2, 0, 0x0100, 0, 0, 0x0001, 2, 2, 0, 0, 0)


MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct",
          "Nov", "Dec"]


def fts_date(n):
    # Times through January 2024, a second apart: all valid, none in a DST
    # change of any zone.
    day, rest = divmod(n % (28 * 86400), 86400)
    return "%02d %s %02d  %02d:%02d:%02d" % (day + 1, MONTHS[0], 24, rest // 3600,
                                             rest // 60 % 60, rest % 60)


def message(n, area):
    date = fts_date(n).encode().ljust(20, b"\0")
    fixed = struct.pack("<HHHHHHH", 2, 2, 1, 5020, 5020, 0, 0) + date
    lines = ["AREA:%s" % tag_of(area),
             "\x01MSGID: 2:5020/2 %08x" % n,
             "\x01PID: bench"]
    lines += ["Line %d of message %d: some ordinary text of an echomail message." % (k, n)
              for k in range(1, 8 + n % 17)]
    lines += ["", "--- bench", " * Origin: The bench (2:5020/2)",
              "SEEN-BY: 5020/1 2", "\x01PATH: 5020/2"]
    text = "".join(line + "\r" for line in lines)
    return (fixed + b"Bench Writer %d\0All\0Message %d\0" % (n % 50, n) +
            text.encode() + b"\0")


def main():
    out, count, areas = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    per_packet = int(sys.argv[4]) if len(sys.argv) > 4 else 100
    os.makedirs(out, exist_ok=True)
    counts, sums = [0] * areas, [0] * areas
    for first in range(1, count + 1, per_packet):
        body = bytearray(packet_header())
        for n in range(first, min(first + per_packet, count + 1)):
            # Spread over the areas in an order that is not round-robin.
            area = (n * 7919) % areas
            counts[area] += 1
            sums[area] += n
            body += message(n, area)
        body += b"\0\0"
        name = os.path.join(out, "%08x.pkt" % ((first - 1) // per_packet + 1))
        with open(name, "wb") as f:
            f.write(body)
    with open(os.path.join(out, "manifest"), "w") as f:
        for area in range(areas):
            f.write("%s %d %d\n" % (tag_of(area), counts[area], sums[area]))


if __name__ == "__main__":
    main()
