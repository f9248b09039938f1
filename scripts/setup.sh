#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine, once.
# Runs apt-get only when something is missing, so repeated calls are cheap.
set -eu
# eatmydata and time serve the toss benchmark (bench/toss.sh).
pkgs=(g++ cmake make pkg-config libperl-dev libdb-dev libgtest-dev perl
      crashmail jamnntpd binkd python3 zip unzip arj lhasa p7zip-full
      man-db groff-base eatmydata time)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
