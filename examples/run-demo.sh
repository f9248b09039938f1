#!/usr/bin/env bash
# Runs the demo home in a scratch copy and shows what qordep did: the log,
# then the messages of both areas with their headers and texts.
set -euo pipefail
bin=$(readlink -f "${1:-build/qordep}")
src=$(cd "$(dirname "$0")/demo" && pwd)
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
cp -r "$src"/. "$home"/
cd "$home"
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
exit "$rc"
