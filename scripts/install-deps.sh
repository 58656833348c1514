#!/usr/bin/env bash
# Installs the Debian packages a target needs when they are missing: as root with apt-get (one
# 'apt-get update' first), otherwise it prints the command to run.
set -euo pipefail
target=${1:-linux}

linux=(cmake ninja-build g++ clang googletest libbenchmark-dev libshp-dev libcli11-dev nlohmann-json3-dev)
# The Windows tools take CLI11's and nlohmann-json's headers from Debian's packages too.
windows=(g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386 libcli11-dev nlohmann-json3-dev cmake ninja-build)
case "$target" in
  linux) want=("${linux[@]}") ;;
  windows) want=("${windows[@]}") ;;
  extra) want=(tshark libclang-rt-14-dev) ;;
  *) echo "usage: $0 linux|windows|extra" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "run: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if [ "$target" = windows ] && ! dpkg --print-foreign-architectures | grep -q i386; then
  dpkg --add-architecture i386
fi
echo "installing: ${missing[*]}" >&2
# One more try after a pause: a mirror that hiccups once should not fail a fresh machine.
for attempt in 1 2; do
  if apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null; then
    exit 0
  fi
  [ "$attempt" = 1 ] && sleep 10
done
echo "install-deps: could not install ${missing[*]}" >&2
exit 1
