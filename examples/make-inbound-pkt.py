#!/usr/bin/env python3
"""Writes a packet of inbound mail, as a mailer would have received it from
a link: one type 2+ packet from the link to us that holds two echomail
messages and one netmail in transit (for a node that is not ours, to be
sent on).

usage: make-inbound-pkt.py [options] OUTPUT.pkt

options:
  --from ADDR     the link that sent the packet (default 2:5020/2)
  --to ADDR       us, the packet's destination (default 2:5020/9999)
  --area TAG      the echo of the two echomail messages (default DEMO.ECHO)
  --transit ADDR  the destination of the netmail in transit
                  (default 2:5030/7)
  -h, --help      this text

Addresses are zone:net/node. The defaults are those of the demo home; for
the toss home:
  make-inbound-pkt.py --from 2:5020/100 --to 2:5020/1234 --area RU.LINUX \\
      inbound/5f3a0001.pkt

On -h, --help and a wrong command line the text is printed, nothing is
written, and the exit code is 2.
"""
import os
import re
import struct
import sys

USAGE = __doc__.split('\n\n', 1)[1]


def usage(complaint=None):
    """Prints the usage text (after the complaint, on standard error) and
    ends with 2."""
    if complaint:
        print(f'make-inbound-pkt.py: {complaint}', file=sys.stderr)
        print(USAGE, end='', file=sys.stderr)
    else:
        print(USAGE, end='')
    sys.exit(2)


def address(text):
    """(zone, net, node) of a zone:net/node text, or None."""
    m = re.fullmatch(r'(\d+):(\d+)/(\d+)', text)
    if not m:
        return None
    parts = tuple(int(p) for p in m.groups())
    return parts if all(p <= 0xffff for p in parts) and parts[0] > 0 else None


def command_line(args):
    """The options and the output name; usage() on anything else."""
    opts = {'--from': '2:5020/2', '--to': '2:5020/9999', '--area': 'DEMO.ECHO',
            '--transit': '2:5030/7'}
    output = None
    it = iter(args)
    for a in it:
        if a in ('-h', '--help'):
            usage()
        name, eq, value = a.partition('=')
        if name in opts:
            value = value if eq else next(it, None)
            if value is None:
                usage(f'{name} needs a value')
            opts[name] = value
        elif a.startswith('-') and a != '-':
            usage(f'unknown option {a}')
        elif output is None:
            output = a
        else:
            usage(f'one output file only, not also {a}')
    if output is None:
        usage('the output file is missing')
    parsed = {}
    for name in ('--from', '--to', '--transit'):
        parsed[name] = address(opts[name])
        if parsed[name] is None:
            usage(f'{name} {opts[name]}: not an address zone:net/node')
    area = opts['--area']
    if not re.fullmatch(r'[!-~]{1,19}', area):
        usage(f'--area {area}: a tag is 1 to 19 characters without blanks')
    return parsed['--from'], parsed['--to'], parsed['--transit'], area, output


def header(orig, dest):
    """The 58 bytes of a type 2+ packet header (FSC-0048 layout)."""
    zone, onet, onode = orig
    dzone, dnet, dnode = dest
    return (struct.pack('<12H', onode, dnode, 2024, 0, 15, 12, 30, 0,  # Jan 15 2024 12:30:00
                        0, 2, onet, dnet)                              # baud, type 2
            + bytes([0xfe, 0x01])                                       # product code, revision
            + b'\0' * 8                                                 # no session password
            + struct.pack('<3H', zone, dzone, 0)                        # zones, aux net
            + b'\x00\x01' + b'\x00\x02' + struct.pack('<H', 1)          # capability word (2+)
            + struct.pack('<4H', zone, dzone, 0, 0)                     # zones, points
            + b'\0' * 4)


def message(orig, dest, attr, date, to, frm, subject, lines):
    """One packed message: its 14-byte header, the date field and the
    NUL-ended names, subject and text (lines end in CR)."""
    return (struct.pack('<7H', 2, orig[2], dest[2], orig[1], dest[1], attr, 0)
            + date.encode().ljust(19, b' ')[:19] + b'\0'
            + to.encode() + b'\0' + frm.encode() + b'\0' + subject.encode() + b'\0'
            + ''.join(l + '\r' for l in lines).encode() + b'\0')


def packet(orig, dest, transit, area):
    link = f'{orig[0]}:{orig[1]}/{orig[2]}'

    def echo(serial, date, frm, to, subject, body):
        # Echomail: the AREA line names the echo; SEEN-BY and PATH end it.
        return message(orig, dest, 0, date, to, frm, subject,
                       [f'AREA:{area}', f'\x01MSGID: {link} {serial}'] + body +
                       ['--- demo tosser 1.0', f' * Origin: The Demo Link ({link})',
                        f'SEEN-BY: {orig[1]}/{orig[2]} {dest[2]}', f'\x01PATH: {orig[1]}/{orig[2]}'])

    data = header(orig, dest)
    data += echo('5f3a0001', '15 Jan 24  12:00:00', 'Jane Echo', 'All', 'Welcome',
                 [f'Welcome to {area}, the echo of the demo network.'])
    data += echo('5f3a0002', '15 Jan 24  12:10:00', 'Joe Echo', 'Jane Echo', 'Re: Welcome',
                 ['Thanks, Jane. Glad to be here.'])
    # Netmail in transit: addressed to another node, it only passes through us.
    data += message(orig, transit, 0x0001, '15 Jan 24  12:20:00', 'Ivan Far', 'Ann Sender',
                    'Passing through',
                    ['\x01INTL {}:{}/{} {}'.format(*transit, link), f'\x01MSGID: {link} 5f3a0003',
                     'Hello Ivan, this netmail travels via our uplink.'])
    return data + b'\0\0'                                               # end of packet


def main(args):
    orig, dest, transit, area, output = command_line(args)
    data = packet(orig, dest, transit, area)
    # Written under a hidden name and renamed: a tosser never sees half of it.
    tmp = os.path.join(os.path.dirname(output) or '.', '.' + os.path.basename(output) + '.tmp')
    try:
        with open(tmp, 'wb') as f:
            f.write(data)
        os.replace(tmp, output)
    except OSError as e:
        print(f'make-inbound-pkt.py: {e}', file=sys.stderr)
        if os.path.exists(tmp):
            os.remove(tmp)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
