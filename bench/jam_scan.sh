#!/usr/bin/env bash
# JAM scan benchmark: a base of 100,000 messages read by a script with
# ReadMsg and one Select per message (when Select exists in this build).
# Reports messages per second and peak memory (maximum resident set size).
# The first run writes every message back once (our Via line is added); the
# second run reads only.
#   bench/jam_scan.sh [qordep binary or build dir] [message-count]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
arg=${1:-$here/../build}
count=${2:-100000}
if [ -d "$arg" ]; then bin=$arg/qordep; else bin=$arg; fi
# Absolute: the read-only pass below is timed from the work directory.
bin=$(readlink -f "$bin")
[ -x "$bin" ] || { echo "no qordep binary at $arg" >&2; exit 1; }
work=$(mktemp -d /tmp/qordep-jam-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/msg"
python3 "$here/make_jam_base.py" "$work/msg/bench" "$count"
cat > "$work/qordep.cfg" <<CFG
MAINADDRESS 2:5020/1@fidonet
LOGFILE qordep.log
DEBUG 1
CHAT OFF
JAMAREA msg/bench BENCH
CFG
cat > "$work/scan.pl" <<'PL'
sub scan {
  Scan('BENCH');
  my $n = 0;
  my $has_select = defined &Select;
  while (ReadMsg()) {
    $n++;
    Select('@attribute local') if $has_select;
  }
  Log(1, "bench read $n");
}
1;
PL
for pass in 1 2; do
  start=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$work/mem" env QORDEP="$work/" "$bin" scan > /dev/null
  end=$(date +%s.%N)
  read_n=$(grep -o 'bench read [0-9]*' "$work/qordep.log" | tail -1 | awk '{print $3}')
  awk -v n="$read_n" -v s="$start" -v e="$end" -v m="$(cat "$work/mem")" -v p="$pass" \
    'BEGIN { printf "JAM pass %d: %d messages in %.2f s = %.0f msg/s, peak RSS %d KiB\n", p, n, e - s, n / (e - s), m }'
done
. "$here/cat_ratio.sh"
cat_ratio "JAM $read_n messages" "cd '$work' && QORDEP='$work/' '$bin' scan" \
    "$work/msg/bench.jhr" "$work/msg/bench.jdt" "$work/msg/bench.jdx"
