#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need: the
# union of the lists in scripts/packages/ (one file per subsystem, '#' starts a
# comment). Idempotent: asks apt only when something is missing.
set -euo pipefail
cd "$(dirname "$0")"

mapfile -t packages < <(sed 's/#.*//' packages/*.txt | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# Four build kinds of a large tree share one compiler cache; give it room.
command -v ccache >/dev/null && ccache --max-size=20G >/dev/null 2>&1 || true
