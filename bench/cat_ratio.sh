# Sourced by the scan benchmarks: compares a read-only pass with cat
# reading the base's files from the page cache (msg_scan.sh takes only
# best_of_3 from here).
#   cat_ratio LABEL "qordep command" FILES...
# Each side is the best of three runs; prints both times and their ratio
# (the goal is a read-only pass within 3x of cat). A command that fails
# stops the benchmark: its time would say nothing.
now() { date +%s.%N; }
best_of_3() {
    local best="" t0 t1 t
    for _ in 1 2 3; do
        t0=$(now)
        sh -c "$1" >/dev/null 2>&1 || { echo "failed: $1" >&2; exit 1; }
        t1=$(now)
        t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
        if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
    done
    echo "$best"
}
cat_ratio() {
    label=$1 cmd=$2
    shift 2
    files=$*
    q=$(best_of_3 "$cmd") || exit 1
    c=$(best_of_3 "cat $files") || exit 1
    awk -v l="$label" -v q="$q" -v c="$c" \
        'BEGIN { printf "%s: read-only pass %.3f s, cat of the base files %.3f s, ratio %.1f (goal: within 3)\n", l, q, c, (c > 0 ? q / c : 0) }'
}
