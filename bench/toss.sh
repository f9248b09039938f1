#!/usr/bin/env bash
# Tossing echomail from type 2+ packets into JAM, Squish and *.MSG areas:
# qordep's toss script against crashmail on the same packets, as they are,
# with neither flushing, and with both durable; see bench/README.
#   bench/toss.sh [qordep binary] [quick | COUNTxAREAS ...]
# Defaults: build/qordep and the sizes 10000x20 100000x20 10000x500
# 100000x500. "quick" is the size 2000x20, one round, for a smoke run.
# Environment: ROUNDS (default 3; quick: 1), KINDS (default "jam squish
# msg"), MODES (default "as-is no-sync durable"), QORDEP_DEBUG (qordep's
# DEBUG level, default 0), CRASHMAIL_LOGLEVEL (default 1), NO_CRASHMAIL=1 to
# time qordep alone, KEEP=1 to keep the work directory, BENCH_TMPDIR (where
# the work directory goes, default /tmp), BASELINE (another qordep binary,
# an earlier build: timed beside qordep in every round, as it is, and
# compared on a "before" line).
set -euo pipefail
shopt -s inherit_errexit
here=$(cd "$(dirname "$0")" && pwd)
bin=$(readlink -f "${1:-build/qordep}")
[ -x "$bin" ] || { echo "no qordep binary at $bin" >&2; exit 1; }
baseline=
if [ -n "${BASELINE:-}" ]; then
    baseline=$(readlink -f "$BASELINE")
    [ -x "$baseline" ] || { echo "no baseline binary at $BASELINE" >&2; exit 1; }
fi
shift || true
rounds=${ROUNDS:-3}
sizes=("$@")
if [ "${sizes[0]:-}" = quick ]; then
    sizes=(2000x20)
    rounds=${ROUNDS:-1}
fi
[ ${#sizes[@]} -gt 0 ] || sizes=(10000x20 100000x20 10000x500 100000x500)
kinds=${KINDS:-jam squish msg}
modes=${MODES:-as-is no-sync durable}

fail() {
    local hint=" (KEEP=1 keeps the work directory)"
    [ -z "${KEEP:-}" ] || hint=
    echo "toss.sh: $*$hint" >&2
    exit 1
}

for size in "${sizes[@]}"; do
    [[ $size =~ ^[1-9][0-9]*x[1-9][0-9]*$ ]] || fail "size $size is not COUNTxAREAS"
    [ "${size#*x}" -le 999 ] || fail "size $size: at most 999 areas"
done
for kind in $kinds; do
    case $kind in jam | squish | msg) ;; *) fail "kind $kind is not jam, squish or msg" ;; esac
done
for mode in $modes; do
    case $mode in as-is | no-sync | durable) ;; *) fail "mode $mode is not as-is, no-sync or durable" ;; esac
done
has() { [[ " $1 " == *" $2 "* ]]; }  # list word

crashmail=
if [ -z "${NO_CRASHMAIL:-}" ] && command -v crashmail >/dev/null 2>&1; then
    crashmail=$(command -v crashmail)
fi
[ -n "$crashmail" ] || echo "crashmail not installed or not wanted: qordep alone"
eatmydata=
if has "$modes" no-sync; then
    if command -v eatmydata >/dev/null 2>&1; then
        eatmydata=$(command -v eatmydata)
    else
        echo "eatmydata not installed: no no-sync comparison"
        modes=$(echo " $modes " | sed 's/ no-sync / /')
    fi
fi

work=$(mktemp -d "${BENCH_TMPDIR:-/tmp}/qordep-toss-bench.XXXXXX")
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
[ "$(stat -f -c %T "$work")" != tmpfs ] ||
    echo "warning: $work is on tmpfs, where a flush costs nothing; set BENCH_TMPDIR"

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
            case $kind in
                jam) printf 'JAMAREA msg/a%03d BENCH.AREA.%03d echomail\n' "$i" "$i" ;;
                squish) printf 'SQUISHAREA msg/a%03d BENCH.AREA.%03d echomail\n' "$i" "$i" ;;
                msg)
                    mkdir -p "$(printf '%s/msg/a%03d' "$d" "$i")"
                    printf 'FIDOAREA msg/a%03d BENCH.AREA.%03d echomail\n' "$i" "$i"
                    ;;
            esac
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
# a message; Squish: 12; *.MSG: one file a message).
count_areas() {  # dir areas kind
    local d=$1 areas=$2 kind=$3 i base n
    for ((i = 1; i <= areas; i++)); do
        base=$(printf '%s/msg/a%03d' "$d" "$i")
        n=0
        case $kind in
            jam) [ ! -f "$base.jdx" ] || n=$(($(stat -c %s "$base.jdx") / 8)) ;;
            squish) [ ! -f "$base.sqi" ] || n=$(($(stat -c %s "$base.sqi") / 12)) ;;
            msg) n=$(find "$base" -maxdepth 1 -iname '*.msg' | wc -l) ;;
        esac
        printf 'BENCH.AREA.%03d %d\n' "$i" "$n"
    done
}

check_counts() {  # dir pkts areas kind who
    [ -z "$(ls "$1/in")" ] || fail "$5 left packets in $1/in"
    count_areas "$1" "$3" "$4" > "$1/counts"
    diff <(cut -d' ' -f1,2 "$2/manifest") "$1/counts" >&2 || fail "$5: wrong counts per area in $1"
}

# Runs one toss in its directory, every earlier write already on the disk so
# that a flush pays for this run's data only, and adds "ROUND WALL USER SYS
# PEAK-KiB" to the figures of run NAME of the current cell.
timed() {  # dir name round command...
    local d=$1 name=$2 r=$3
    shift 3
    sync -f "$work"
    ( cd "$d" && python3 "$here/timed.py" "$work/last" "$@" >"$d/stdout" 2>&1 ) ||
        fail "$* failed in $d: $(tail -5 "$d/stdout")"
    echo "$r $(cat "$work/last")" >> "$figures/$name"
}

run_qordep() {  # dir pkts areas kind mode name round verify [binary]
    local d=$1 pre=() b=${9:-$bin}
    [ "$5" != no-sync ] || pre=("$eatmydata")
    setup_qordep "$d" "$2" "$3" "$4"
    timed "$d" "$6" "$7" env QORDEP="$d/" "${pre[@]}" "$b" toss
    grep -q "bench: $count moved" "$d/qordep.log" || fail "qordep did not move $count: $d/qordep.log"
    check_counts "$d" "$2" "$3" "$4" qordep
    if [ "$8" = 1 ]; then
        ( cd "$d" && env QORDEP="$d/" "$bin" readback >/dev/null 2>&1 ) || fail "qordep readback failed in $d"
        grep -o 'bench area .*' "$d/qordep.log" | cut -d' ' -f3- > "$d/readback"
        diff "$2/manifest" "$d/readback" >&2 || fail "qordep's bases do not read back whole in $d"
    fi
}

run_crashmail() {  # dir pkts areas kind mode name round
    local d=$1
    setup_crashmail "$d" "$2" "$3" "$4"
    case $5 in
        as-is) timed "$d" "$6" "$7" "$crashmail" SETTINGS "$d/cm.prefs" TOSS ;;
        no-sync) timed "$d" "$6" "$7" "$eatmydata" "$crashmail" SETTINGS "$d/cm.prefs" TOSS ;;
        durable)
            # shellcheck disable=SC2016
            timed "$d" "$6" "$7" sh -c '"$0" SETTINGS "$1" TOSS && sync -f "$2"' \
                "$crashmail" "$d/cm.prefs" "$d/msg"
            ;;
    esac
    [ -z "$(find "$d/bad" -iname '*.msg')" ] || fail "crashmail put mail into BAD: $d/cm.log"
    check_counts "$d" "$2" "$3" "$4" crashmail
}

# One run of a cell, named PROGRAM-MODE: q is qordep into the cell's kind,
# c crashmail into it, j qordep into JAM (what Squish is measured against),
# b the baseline qordep into the cell's kind.
run_one() {  # name round pkts areas kind
    local name=$1 r=$2 d="$work/run" verify=0
    [ "$r" != 1 ] || [ "${name%%-*}" != q ] || verify=1
    rm -rf "$d"
    case ${name%%-*} in
        q) run_qordep "$d" "$3" "$4" "$5" "${name#*-}" "$name" "$r" "$verify" ;;
        j) run_qordep "$d" "$3" "$4" jam "${name#*-}" "$name" "$r" 0 ;;
        b) run_qordep "$d" "$3" "$4" "$5" "${name#*-}" "$name" "$r" 0 "$baseline" ;;
        c) run_crashmail "$d" "$3" "$4" "$5" "${name#*-}" "$name" "$r" ;;
    esac
    rm -rf "$d"
}

# The runs of one round of a cell, in an order where every pair compared is
# adjacent; even rounds take them in reverse, so that neither side always
# runs on a cache or a disk that the other has just left busy.
round_runs() {  # kind
    local all=() keep=() name
    if [ "$1" = squish ]; then
        all=(q-as-is j-as-is j-no-sync q-no-sync)
    else
        all=(c-as-is q-as-is c-durable q-no-sync c-no-sync)
    fi
    [ -z "$baseline" ] || all=(b-as-is "${all[@]}")
    for name in "${all[@]}"; do
        [ "${name%%-*}" != c ] || [ -n "$crashmail" ] || continue
        [ "${name%%-*}" != b ] || { keep+=("$name"); continue; }
        case ${name#*-} in
            as-is) { [ "${name%%-*}" != c ] && has "$modes" durable; } || has "$modes" as-is || continue ;;
            *) has "$modes" "${name#*-}" || continue ;;
        esac
        keep+=("$name")
    done
    echo "${keep[@]}"
}

# One line of the table: qordep's figures of run Q against those of run O
# (medians over the rounds; the peak is the largest), and the ratio of the
# rates, the median of each round's ratio, with the range of those ratios.
summary() {  # cell kind mode q-run against o-run
    python3 - "$count" "$@" "$figures/$4" "$figures/$6" <<'PY'
import os, statistics, sys
count = int(sys.argv[1])
cell, kind, mode, _, against, _, qfile, ofile = sys.argv[2:]

def load(path):
    rows = {}
    if os.path.exists(path):
        for line in open(path):
            r, wall, user, sys_, rss = line.split()
            rows[r] = (float(wall), float(user) + float(sys_), int(rss))
    return rows

def cols(rows):
    if not rows:
        return "%8s %7s %8s %8s" % ("-", "-", "-", "-")
    wall = statistics.median(w for w, _, _ in rows.values())
    cpu = statistics.median(c / count * 1e6 for _, c, _ in rows.values())
    return "%8.0f %7.2f %8.1f %8d" % (count / wall, wall, cpu,
                                      max(m for _, _, m in rows.values()))

q, o = load(qfile), load(ofile)
ratios = sorted(o[r][0] / q[r][0] for r in q if r in o)
ratio = "%5.2f %s" % (statistics.median(ratios), "%.2f-%.2f" % (ratios[0], ratios[-1])) \
    if ratios else "%5s %s" % ("-", "-")
print("%-10s %-6s %-8s %s | %-14s %s | %s" % (cell, kind, mode, cols(q), against if o else "-",
                                          cols(o), ratio))
PY
}

echo "qordep: $bin; rounds: $rounds; modes: $modes; qordep DEBUG ${QORDEP_DEBUG:-0}"
[ -z "$baseline" ] || echo "baseline: $baseline"
echo "work: $work; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %-6s %-8s %8s %7s %8s %8s | %-14s %8s %7s %8s %8s | %5s %s\n' \
    cell kind mode msg/s "wall s" us/msg "RSS KiB" against msg/s "wall s" us/msg "RSS KiB" ratio range
for size in "${sizes[@]}"; do
    count=${size%x*}
    areas=${size#*x}
    pkts="$work/pkts-$size"
    python3 "$here/make_packets.py" "$pkts" "$count" "$areas"
    for kind in $kinds; do
        figures="$work/figures/$size-$kind"
        mkdir -p "$figures"
        read -ra runs <<< "$(round_runs "$kind")"
        for ((r = 1; r <= rounds; r++)); do
            order=("${runs[@]}")
            if ((r % 2 == 0)); then
                order=()
                for ((i = ${#runs[@]} - 1; i >= 0; i--)); do order+=("${runs[i]}"); done
            fi
            for name in "${order[@]}"; do
                run_one "$name" "$r" "$pkts" "$areas" "$kind"
            done
        done
        name=$(case $kind in jam) echo JAM ;; squish) echo Squish ;; msg) echo '*.MSG' ;; esac)
        [ -z "$baseline" ] || summary "$size" "$name" before q-as-is baseline b-as-is
        for mode in $modes; do
            if [ "$kind" = squish ]; then
                # qordep is durable as it is: its as-is runs are the durable ones.
                m=$([ "$mode" = durable ] && echo as-is || echo "$mode")
                summary "$size" "$name" "$mode" "q-$m" "qordep JAM" "j-$m"
            elif [ "$mode" = durable ]; then
                summary "$size" "$name" "$mode" q-as-is crashmail+sync c-durable
            else
                summary "$size" "$name" "$mode" "q-$mode" crashmail "c-$mode"
            fi
        done
    done
    rm -rf "$pkts"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
