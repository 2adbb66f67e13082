#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demonstration need.
set -euo pipefail
pkgs=(build-essential cmake pkg-config git ca-certificates
      libmnl-dev nettle-dev nlohmann-json3-dev libfmt-dev
      libgtest-dev libgmock-dev libbenchmark-dev
      iproute2 systemd util-linux kmod hyperfine)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
