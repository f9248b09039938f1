#!/usr/bin/env bash
# Runs every benchmark of this directory against one binary (`make bench`).
#   bench/run.sh [path/to/qordep]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(readlink -f "${1:-build/qordep}")
echo "== *.MSG area scan"
bash "$here/msg_scan.sh" "$bin"
echo "== Squish base scan"
bash "$here/squish_scan.sh" "$bin"
echo "== JAM base scan"
bash "$here/jam_scan.sh" "$bin"
echo "== Tossing echomail into JAM, Squish and *.MSG"
bash "$here/toss.sh" "$bin"
