#!/usr/bin/env bash
# Tossing echomail from type 2+ packets into JAM and *.MSG areas: qordep's
# toss script against crashmail on the same packets; see bench/README.
#   bench/toss.sh [qordep binary] [quick | COUNTxAREAS ...]
# Defaults: build/qordep and the sizes 10000x20 100000x20 10000x500
# 100000x500. "quick" is one small round (2000x20) for a smoke run.
# Environment: ROUNDS (default 3; quick: 1), KINDS (default "jam msg"),
# QORDEP_DEBUG (qordep's DEBUG level, default 0), CRASHMAIL_LOGLEVEL
# (default 1), NO_CRASHMAIL=1 to time qordep alone, KEEP=1 to keep the
# work directory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(readlink -f "${1:-build/qordep}")
[ -x "$bin" ] || { echo "no qordep binary at $bin" >&2; exit 1; }
shift || true
rounds=${ROUNDS:-3}
sizes=("$@")
if [ "${sizes[0]:-}" = quick ]; then
    sizes=(2000x20)
    rounds=${ROUNDS:-1}
fi
[ ${#sizes[@]} -gt 0 ] || sizes=(10000x20 100000x20 10000x500 100000x500)
kinds=${KINDS:-jam msg}
crashmail=
if [ -z "${NO_CRASHMAIL:-}" ] && command -v crashmail >/dev/null 2>&1; then
    crashmail=$(command -v crashmail)
fi
[ -n "$crashmail" ] || echo "crashmail not installed: qordep alone"

work=$(mktemp -d /tmp/qordep-toss-bench.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT

fail() { echo "toss.sh: $*" >&2; exit 1; }

# The toss: every message of the packet area goes to the area its AREA line
# names.
cat > "$work/toss.pl" <<'PL'
sub toss {
    my $n = 0;
    Scan('INBOUND');
    while (ReadMsg()) {
        my $area = GetEchoName();
        next unless defined $area;
        Move($area);
        $n++;
    }
    Log(0, "bench: $n moved");
}
1;
PL
# Reading back: every area whole, its count and the sum of the numbers in
# the subjects ("Message N").
cat > "$work/readback.pl" <<'PL'
sub readback {
    for my $tag (sort(GetAreaList())) {
        next unless $tag =~ /^BENCH\./;
        my ($n, $sum) = (0, 0);
        Scan($tag);
        while (ReadMsg()) {
            $n++;
            $sum += $1 if GetSubject() =~ /^Message (\d+)$/;
        }
        Log(0, "bench area $tag $n $sum");
    }
}
1;
PL

# qordep's home: configuration, the packet area "in" and the areas.
setup_qordep() {  # dir packets areas kind
    local d=$1 pkts=$2 areas=$3 kind=$4 i
    mkdir -p "$d/in" "$d/msg"
    cp "$pkts"/*.pkt "$d/in/"
    cp "$work/toss.pl" "$work/readback.pl" "$d/"
    {
        echo "MAINADDRESS 2:5020/1@fidonet"
        echo "LOGFILE qordep.log"
        echo "DEBUG ${QORDEP_DEBUG:-0}"
        echo "CHAT OFF"
        echo "PKTAREA in INBOUND echomail"
        for ((i = 1; i <= areas; i++)); do
            if [ "$kind" = jam ]; then
                printf 'JAMAREA msg/a%03d BENCH.AREA.%03d echomail\n' "$i" "$i"
            else
                mkdir -p "$(printf '%s/msg/a%03d' "$d" "$i")"
                printf 'FIDOAREA msg/a%03d BENCH.AREA.%03d echomail\n' "$i" "$i"
            fi
        done
    } > "$d/qordep.cfg"
}

setup_crashmail() {  # dir packets areas kind
    local d=$1 pkts=$2 areas=$3 kind=$4 i base
    mkdir -p "$d/in" "$d/out" "$d/tmp" "$d/msg" "$d/net" "$d/bad"
    cp "$pkts"/*.pkt "$d/in/"
    {
        echo "SYSOP \"Bench\""
        echo "LOGFILE \"$d/cm.log\""
        echo "LOGLEVEL ${CRASHMAIL_LOGLEVEL:-1}"
        echo "DUPEFILE \"$d/dupes\" 200"
        echo "DUPEMODE IGNORE"
        echo "INBOUND \"$d/in\""
        echo "OUTBOUND \"$d/out\""
        echo "TEMPDIR \"$d/tmp\""
        echo "CREATEPKTDIR \"$d/tmp\""
        echo "PACKETDIR \"$d/out\""
        echo "STATSFILE \"$d/stats\""
        echo "AKA 2:5020/1.0"
        echo "DOMAIN \"fidonet\""
        echo "NODE 2:5020/2.0 \"\" \"\""
        echo "NETMAIL \"NETMAIL\" 2:5020/1.0 MSG \"$d/net\""
        echo "AREA \"BAD\" 2:5020/1.0 MSG \"$d/bad\""
        for ((i = 1; i <= areas; i++)); do
            base=$(printf '%s/msg/a%03d' "$d" "$i")
            if [ "$kind" = jam ]; then
                printf 'AREA "BENCH.AREA.%03d" 2:5020/1.0 JAM "%s"\n' "$i" "$base"
            else
                mkdir -p "$base"
                printf 'AREA "BENCH.AREA.%03d" 2:5020/1.0 MSG "%s"\n' "$i" "$base"
            fi
            echo "EXPORT 2:5020/2.0"
        done
    } > "$d/cm.prefs"
}

# Messages per area as "TAG COUNT" lines, from the files (JAM: 8 index bytes
# a message; *.MSG: one file a message).
count_areas() {  # dir areas kind
    local d=$1 areas=$2 kind=$3 i base n
    for ((i = 1; i <= areas; i++)); do
        base=$(printf '%s/msg/a%03d' "$d" "$i")
        if [ "$kind" = jam ]; then
            n=0
            [ -f "$base.jdx" ] && n=$(($(stat -c %s "$base.jdx") / 8))
        else
            n=$(find "$base" -maxdepth 1 -iname '*.msg' | wc -l)
        fi
        printf 'BENCH.AREA.%03d %d\n' "$i" "$n"
    done
}

# Runs one toss and prints "seconds peak-KiB".
timed() {  # dir command...
    local d=$1 t0 t1
    shift
    t0=$(date +%s.%N)
    ( cd "$d" && /usr/bin/time -f "%M" -o "$d/rss" "$@" >"$d/stdout" 2>&1 ) ||
        fail "$* failed: $(tail -5 "$d/stdout")"
    t1=$(date +%s.%N)
    echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }') $(tail -1 "$d/rss")"
}

run_qordep() {  # dir pkts areas kind verify
    local d=$1 out
    setup_qordep "$d" "$2" "$3" "$4"
    out=$(timed "$d" env QORDEP="$d/" "$bin" toss)
    grep -q "bench: $count moved" "$d/qordep.log" || fail "qordep did not move $count: $d/qordep.log"
    [ -z "$(ls "$d/in")" ] || fail "qordep left packets in $d/in"
    count_areas "$d" "$3" "$4" > "$d/counts"
    diff <(cut -d' ' -f1,2 "$2/manifest") "$d/counts" >&2 || fail "qordep: wrong counts per area"
    if [ "$5" = 1 ]; then
        ( cd "$d" && env QORDEP="$d/" "$bin" readback >/dev/null 2>&1 ) || fail "qordep readback failed"
        grep -o 'bench area .*' "$d/qordep.log" | cut -d' ' -f3- > "$d/readback"
        diff "$2/manifest" "$d/readback" >&2 || fail "qordep's bases do not read back whole"
    fi
    echo "$out"
}

run_crashmail() {  # dir pkts areas kind
    local d=$1 out
    setup_crashmail "$d" "$2" "$3" "$4"
    out=$(timed "$d" "$crashmail" SETTINGS "$d/cm.prefs" TOSS)
    [ -z "$(ls "$d/in")" ] || fail "crashmail left packets in $d/in"
    [ -z "$(find "$d/bad" -iname '*.msg')" ] || fail "crashmail put mail into BAD: $d/cm.log"
    count_areas "$d" "$3" "$4" > "$d/counts"
    diff <(cut -d' ' -f1,2 "$2/manifest") "$d/counts" >&2 || fail "crashmail: wrong counts per area"
    echo "$out"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "qordep: $bin; rounds: $rounds; qordep DEBUG ${QORDEP_DEBUG:-0}"
for size in "${sizes[@]}"; do
    count=${size%x*}
    areas=${size#*x}
    pkts="$work/pkts-$size"
    python3 "$here/make_packets.py" "$pkts" "$count" "$areas"
    for kind in $kinds; do
        : > "$work/q.times"
        : > "$work/c.times"
        : > "$work/ratios"
        for ((r = 1; r <= rounds; r++)); do
            q=$(run_qordep "$work/run" "$pkts" "$areas" "$kind" $((r == 1)))
            rm -rf "$work/run"
            echo "$q" >> "$work/q.times"
            if [ -n "$crashmail" ]; then
                c=$(run_crashmail "$work/run" "$pkts" "$areas" "$kind")
                rm -rf "$work/run"
                echo "$c" >> "$work/c.times"
                echo "${q%% *} ${c%% *}" | awk '{ print $2 / $1 }' >> "$work/ratios"
            fi
        done
        name=$([ "$kind" = jam ] && echo JAM || echo '*.MSG')
        qs=$(cut -d' ' -f1 "$work/q.times" | median)
        qm=$(cut -d' ' -f2 "$work/q.times" | sort -n | tail -1)
        line=$(awk -v n="$count" -v a="$areas" -v k="$name" -v s="$qs" -v m="$qm" \
            'BEGIN { printf "toss %d messages over %d areas into %s: qordep %.0f msg/s (%.2f s), peak RSS %d KiB", n, a, k, n / s, s, m }')
        if [ -n "$crashmail" ]; then
            cs=$(cut -d' ' -f1 "$work/c.times" | median)
            cm=$(cut -d' ' -f2 "$work/c.times" | sort -n | tail -1)
            ratio=$(median < "$work/ratios")
            line+=$(awk -v n="$count" -v s="$cs" -v m="$cm" -v r="$ratio" \
                'BEGIN { printf "; crashmail %.0f msg/s (%.2f s), peak RSS %d KiB; ratio qordep/crashmail %.2f", n / s, s, m, r }')
        fi
        echo "$line"
    done
    rm -rf "$pkts"
done
