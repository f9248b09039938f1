#!/usr/bin/perl
# Writes a Squish base of N messages ("<base>.sqd", "<base>.sqi"), frames
# back to back, each with a few kludges and about 600 bytes of text.
# Usage: make_squish_base.pl <base path> <count>
use strict;
use warnings;

my ($base, $count) = @ARGV;
die "usage: $0 <base> <count>\n" unless defined $count && $count =~ /^\d+$/;

open(my $sqd, '>:raw', "$base.sqd") or die "$base.sqd: $!\n";
open(my $sqi, '>:raw', "$base.sqi") or die "$base.sqi: $!\n";

# DOS date 2024-01-02, time 12:00:00: date word low, time word high.
my $dos = ((2024 - 1980) << 9 | 1 << 5 | 2) | ((12 << 11) << 16);
my $body = join('', map { "Line $_ of the benchmark message text, long enough to be typical.\r" } 1 .. 9)
         . "--- bench\r * Origin: bench (2:5020/10)\r";

sub hash {
    my $v = 0;
    for my $c (unpack('C*', $_[0])) {
        $c += 32 if $c >= 65 && $c <= 90;
        $v = (($v << 4) + $c) & 0xFFFFFFFF;
        my $g = $v & 0xF0000000;
        $v |= $g >> 24 if $g;
    }
    return $v & 0x7FFFFFFF;
}

print $sqd "\0" x 256;
my $off = 256;
my $prev = 0;
for my $i (1 .. $count) {
    my $to = "User " . ($i % 97);
    my $ctrl = sprintf("\x01MSGID: 2:5020/10 %08x\x01PID: bench", $i) . "\0";
    my $xmsg = pack('V a36 a36 a72 v4 v4 V V v V V9 V a20',
                    0x00020000, "Sender $i", $to, "Subject $i",
                    2, 5020, 10, 0, 2, 5020, 20 + $i % 50, 0,
                    $dos, $dos, 0, 0, (0) x 9, $i, "02 Jan 24  12:00:00");
    my $data = $xmsg . $ctrl . $body . "\0";
    my $len = length($data);
    my $next = $i == $count ? 0 : $off + 28 + $len;
    print $sqd pack('V V V V V V v v', 0xAFAE4453, $next, $prev, $len, $len, length($ctrl), 0, 0), $data;
    print $sqi pack('V V V', $off, $i, hash($to));
    $prev = $off;
    $off += 28 + $len;
}
my $hdr = pack('v v V V V V V a80 V V V V V V v v a124',
               256, 0, $count, $count, 0, 0, $count + 1, '',
               $count ? 256 : 0, $prev, 0, 0, $off, 0, 0, 28, '');
seek($sqd, 0, 0);
print $sqd $hdr;
close($sqd) or die;
close($sqi) or die;
