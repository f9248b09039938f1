#!/usr/bin/env bash
# Times scanning a *.MSG area of many messages; see bench/README.
#   bench/msg_scan.sh [qordep binary] [message count]
set -euo pipefail
bin=$(readlink -f "${1:-build/qordep}")
[ -x "$bin" ] || { echo "no qordep binary at ${1:-build/qordep}" >&2; exit 1; }
count=${2:-20000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/net"

# The area: numbered netmail files, each a 190-byte header, a few kludges
# and some lines of text.
perl -e '
    my ($dir, $count) = @ARGV;
    for my $n (1 .. $count) {
        my $hdr = pack("a36 a36 a72 a20 v13", "Bench Sender", "Bench Sysop",
                       "Message $n", "01 Jan 24  10:00:00",
                       0, 1, 2, 0, 5020, 5020, 0, 0, 0, 0, 0, 0x0100, 0);
        my $text = "\x01MSGID: 2:5020/2 " . sprintf("%08x", $n) . "\r\x01PID: bench\r"
                 . join("", map { "Line $_ of message $n, some ordinary text to read.\r" } 1 .. 20);
        open(my $fh, ">:raw", "$dir/$n.msg") or die "$dir/$n.msg: $!";
        print $fh $hdr, $text, "\0";
        close($fh) or die;
    }' "$work/net" "$count"

cat > "$work/qordep.cfg" <<CFG
MAINADDRESS 2:5020/1@fidonet
CHAT OFF
DEBUG 0
LOGFILE qordep.log
FIDOAREA net NETMAIL
CFG
cat > "$work/scan.pl" <<'PL'
sub scan {
    my $n = 0;
    Scan('NETMAIL');
    $n++ while ReadMsg();
    Log(0, "bench: $n messages");
}
1;
PL
cat > "$work/plain.pl" <<'PL'
# The same files opened and read whole by a plain Perl script.
my $dir = shift;
opendir(my $dh, $dir) or die;
my ($n, $bytes) = (0, 0);
for my $name (sort { $a <=> $b } grep { /^\d+\.msg$/i } readdir($dh)) {
    open(my $fh, "<:raw", "$dir/$name") or die;
    local $/;
    my $data = <$fh>;
    close($fh);
    $n++;
    $bytes += length($data);
}
print "plain: $n files, $bytes bytes\n";
PL

# now and best_of_3 (the best of three runs of a command, in seconds; a
# failed run stops the benchmark).
. "$(dirname "$0")/cat_ratio.sh"
elapsed() { perl -e 'printf "%.3f", $ARGV[1] - $ARGV[0]' "$1" "$2"; }

cd "$work"
export QORDEP="$work"
# Only the first scan finds messages to rewrite: it runs once.
t0=$(now); "$bin" scan >/dev/null; t1=$(now)
first=$(elapsed "$t0" "$t1")
second=$(best_of_3 "'$bin' scan") || exit 1
plain=$(best_of_3 "perl plain.pl '$work/net'") || exit 1

grep -o 'Read : [0-9]*  Written : [0-9]*' qordep.log | sed 's/^/qordep runs: /'
echo "messages:                       $count"
echo "qordep first scan (rewrites):   ${first}s"
echo "qordep second scan (best of 3): ${second}s"
echo "plain perl read (best of 3):    ${plain}s"
perl -e 'printf "ratio second scan / plain perl: %.2f (should stay under 2)\n", $ARGV[0] / $ARGV[1]' \
    "$second" "$plain"
