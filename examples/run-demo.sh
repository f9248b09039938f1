#!/usr/bin/env bash
# Runs the demo home in a scratch copy and shows what qordep logged.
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
exit "$rc"
