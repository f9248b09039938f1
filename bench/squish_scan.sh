#!/bin/sh
# Scans Squish bases with a script that reads every message and tests it
# with one Select; reports messages per second and the peak memory of the
# process. Bases of several sizes are scanned so that the growth of the
# peak memory with the base can be compared with the size of its index
# (12 bytes per message).
# Usage: bench/squish_scan.sh [qordep binary] [counts...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "${1:-$here/../build/qordep}")
[ -x "$bin" ] || { echo "no qordep binary at ${1:-$here/../build/qordep}" >&2; exit 1; }
[ $# -gt 0 ] && shift
counts=${*:-"10000 100000"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/qordep.cfg" <<CFG
MAINADDRESS 2:5020/10@fidonet
LOGFILE qordep.log
CHAT OFF
SQUISHAREA $work/base SQ
CFG
cat > "$work/scan.pl" <<'PL'
use Time::HiRes qw(time);
sub scan {
    my $select = defined &Select;
    my ($n, $hits) = (0, 0);
    Scan('SQ');
    my $t0 = time;
    while (ReadMsg()) {
        ++$n;
        $hits += Select('@ADDRESS 2:5020/25') if $select;
    }
    my $dt = time - $t0;
    my $hwm = 'unknown';
    if (open(my $st, '<', "/proc/$$/status")) {
        while (<$st>) { $hwm = $1 if /^VmHWM:\s+(\d+ kB)/; }
    }
    printf "messages=%d seconds=%.3f msgs_per_sec=%.0f peak_rss=%s select=%s hits=%d\n",
        $n, $dt, $dt > 0 ? $n / $dt : 0, $hwm, $select ? 'yes' : 'no (not built)', $hits;
}
PL
for n in $counts; do
    rm -f "$work/base.sqd" "$work/base.sqi" "$work/qordep.log"
    perl "$here/make_squish_base.pl" "$work/base" "$n"
    size=$(stat -c %s "$work/base.sqd")
    # The first pass adds our Via line to each netmail and writes it back;
    # the second pass only reads.
    for pass in "first pass (write-back)" "second pass (read only)"; do
        printf '%s messages (%s bytes .sqd), %s: ' "$n" "$size" "$pass"
        (cd "$work" && QORDEP="$work/" "$bin" scan | grep "^messages=" ||
            { echo "run failed:"; tail -5 "$work/qordep.log"; exit 1; })
    done
    . "$here/cat_ratio.sh"
    cat_ratio "Squish $n messages" "cd '$work' && QORDEP='$work/' '$bin' scan" \
        "$work/base.sqd" "$work/base.sqi"
done
