#!/usr/bin/env python3
"""Writes a JAM base of N netmail messages (standard layout, little-endian)."""
import struct
import sys
import time
import zlib


def crc(text):
    # JAM CRC: register at all ones, no final complement, lower-cased text.
    return (zlib.crc32(text.lower().encode()) ^ 0xFFFFFFFF) & 0xFFFFFFFF


def sub(lo_id, value):
    data = value.encode()
    return struct.pack("<HHI", lo_id, 0, len(data)) + data


def main():
    base, count = sys.argv[1], int(sys.argv[2])
    now = int(time.time())
    hdr, txt, idx = bytearray(), bytearray(), bytearray()
    for n in range(1, count + 1):
        to = "User %d" % (n % 100)
        subs = (sub(0, "2:5020/%d" % (n % 500 + 2)) + sub(1, "2:5020/1") +
                sub(2, "Sender %d" % n) + sub(3, to) + sub(6, "Subject number %d" % n) +
                sub(4, "2:5020/2 %08x" % n) + sub(7, "bench 1"))
        body = ("Hello, this is message %d.\rIt has a few lines of text\r"
                "--- bench\r" % n).encode()
        offset = 1024 + len(hdr)
        hdr += b"JAM\0" + struct.pack(
            "<HHIIIIIIIIIIIIIIIII", 1, 0, len(subs), 0, crc("2:5020/2 %08x" % n),
            0xFFFFFFFF, 0, 0, 0, now - count + n, 0, now - count + n, n, 0x02000001, 0,
            len(txt), len(body), 0xFFFFFFFF, 0) + subs
        txt += body
        idx += struct.pack("<II", crc(to), offset)
    info = b"JAM\0" + struct.pack("<IIIII", now, 0, count, 0xFFFFFFFF, 1) + bytes(1000)
    with open(base + ".jhr", "wb") as f:
        f.write(info + hdr)
    with open(base + ".jdt", "wb") as f:
        f.write(txt)
    with open(base + ".jdx", "wb") as f:
        f.write(idx)
    open(base + ".jlr", "wb").close()


main()
