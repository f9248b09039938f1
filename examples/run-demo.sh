#!/usr/bin/env bash
# Runs the demo home in a scratch copy and shows what qordep did: the log,
# the *.MSG areas with their headers and texts, the JAM echo area, and the
# outbound with its flow file.
set -euo pipefail
bin=$(readlink -f "${1:-build/qordep}")
here=$(cd "$(dirname "$0")" && pwd)
src="$here/demo"
home=$(mktemp -d)
# DEMO_KEEP=dir keeps the scratch home as dir (the end-to-end test reads it).
if [ -n "${DEMO_KEEP:-}" ]; then
    home=$(readlink -f "$DEMO_KEEP")
    mkdir -p "$home"
else
    trap 'rm -rf "$home"' EXIT
fi
cp -r "$src"/. "$home"/
cd "$home"
# What the mailer received in its last session: one packet in the inbound.
python3 "$here/make-inbound-pkt.py" "$home/inbound/5f3a0001.pkt"
echo "== qordep -1 hello,world demo  (home: a scratch copy of examples/demo)"
rc=0
QORDEP="$home" "$bin" -1 hello,world demo || rc=$?
echo "== exit code: $rc"
echo "== qordep.log:"
cat "$home/qordep.log"
# A *.MSG file: a 190-byte header (from, to, subject, date, ...) and the text.
show_area() {
    echo "== area $1:"
    for f in $(ls "$home/$1" | grep -i '\.msg$' | sort -n); do
        python3 - "$home/$1/$f" "$f" <<'PY'
import sys
b = open(sys.argv[1], 'rb').read()
field = lambda a, z: b[a:z].split(b'\0')[0].decode('latin-1')
print(f"-- {sys.argv[2]}: from {field(0, 36)!r} to {field(36, 72)!r}, subject {field(72, 144)!r}")
for line in b[190:].rstrip(b'\0').split(b'\r'):
    if line:
        print('   ' + line.decode('latin-1').replace('\x01', '^A'))
PY
    done
}
show_area netmail
show_area personal
# The echo area and what waits in the outbound, read by qordep itself
# (show.pl prints them; this second run appends to qordep.log).
show_rc=0
QORDEP="$home" "$bin" -1 DEMO.ECHO,OUT show 2>/dev/null || show_rc=$?
[ "$show_rc" -eq 0 ] || { echo "== show.pl failed: $show_rc"; rc=$show_rc; }
echo "== outbound tree:"
(cd "$home" && find outbound outbound.qdx outpkt -type f ! -name .keep 2>/dev/null | sort |
    while read -r f; do printf '   %-28s %6d bytes\n' "$f" "$(stat -c %s "$f")"; done)
for flo in "$home"/outbound/*.?lo; do
    [ -e "$flo" ] || continue
    echo "== flow file ${flo#"$home"/} (home shown as ~):"
    tr -d '\r' < "$flo" | sed "s|$home|~|; s|^|   |"
done
for bundle in "$home"/outbound/*.[MTWFS][oaehru][0-9a-z]; do
    [ -e "$bundle" ] || continue
    echo "== bundle ${bundle#"$home"/} holds:"
    unzip -Z1 "$bundle" | sed 's|^|   |'
done
exit "$rc"
