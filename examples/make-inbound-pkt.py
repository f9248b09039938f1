#!/usr/bin/env python3
"""Writes the demo's inbound mail: one type 2+ packet from our downlink
2:5020/2 to us, 2:5020/9999, as a mailer would have received it.

It holds two echomail messages of the echo DEMO.ECHO and one netmail in
transit, from 2:5020/2 to 2:5030/7, which is not ours to keep.

    make-inbound-pkt.py OUTPUT.pkt
"""
import struct
import sys

ORIG = (2, 5020, 2)        # zone, net, node of the sender (our downlink)
DEST = (2, 5020, 9999)     # us


def header():
    """The 58 bytes of a type 2+ packet header (FSC-0048 layout)."""
    zone, onet, onode = ORIG
    dzone, dnet, dnode = DEST
    return (struct.pack('<12H', onode, dnode, 2024, 0, 15, 12, 30, 0,  # Jan 15 2024 12:30:00
                        0, 2, onet, dnet)                              # baud, type 2
            + bytes([0xfe, 0x01])                                       # product code, revision
            + b'\0' * 8                                                 # no session password
            + struct.pack('<3H', zone, dzone, 0)                        # zones, aux net
            + b'\x00\x01' + b'\x00\x02' + struct.pack('<H', 1)          # capability word (2+)
            + struct.pack('<4H', zone, dzone, 0, 0)                     # zones, points
            + b'\0' * 4)


def message(onet, onode, dnet, dnode, attr, date, to, frm, subject, lines):
    """One packed message: its 14-byte header, the date field and the
    NUL-ended names, subject and text (lines end in CR)."""
    return (struct.pack('<7H', 2, onode, dnode, onet, dnet, attr, 0)
            + date.encode().ljust(19, b' ')[:19] + b'\0'
            + to.encode() + b'\0' + frm.encode() + b'\0' + subject.encode() + b'\0'
            + ''.join(l + '\r' for l in lines).encode() + b'\0')


def echo(serial, date, frm, to, subject, body):
    # Echomail: the AREA line names the echo; SEEN-BY and PATH end it.
    return message(5020, 2, 5020, 9999, 0, date, to, frm, subject,
                   ['AREA:DEMO.ECHO', f'\x01MSGID: 2:5020/2 {serial}'] + body +
                   ['--- demo tosser 1.0', ' * Origin: The Demo Downlink (2:5020/2)',
                    'SEEN-BY: 5020/2 9999', '\x01PATH: 5020/2'])


packet = header()
packet += echo('5f3a0001', '15 Jan 24  12:00:00', 'Jane Echo', 'All', 'Welcome',
               ['Welcome to DEMO.ECHO, the echo of the demo network.'])
packet += echo('5f3a0002', '15 Jan 24  12:10:00', 'Joe Echo', 'Jane Echo', 'Re: Welcome',
               ['Thanks, Jane. Glad to be here.'])
# Netmail in transit: addressed to 2:5030/7, it only passes through us.
packet += message(5020, 2, 5030, 7, 0x0001, '15 Jan 24  12:20:00', 'Ivan Far', 'Ann Sender',
                  'Passing through',
                  ['\x01INTL 2:5030/7 2:5020/2', '\x01MSGID: 2:5020/2 5f3a0003',
                   'Hello Ivan, this netmail travels via our uplink.'])
packet += b'\0\0'                                                       # end of packet

with open(sys.argv[1], 'wb') as f:
    f.write(packet)
