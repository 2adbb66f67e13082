#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 16 and runs each one for the given
# number of seconds (default 60), starting from its seed corpus in
# fuzz/corpus/<target>/. New inputs go to a scratch folder in the build
# directory; a crash leaves its input there and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/install-deps.sh

fuzz_pkgs=(clang-16 libclang-rt-16-dev)
missing=()
for p in "${fuzz_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

build=${FUZZ_BUILD_DIR:-build-fuzz}
CXX=clang++-16 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESK_WERROR=ON \
  -DTESK_FUZZ=ON -DTESK_TESTS=OFF -DTESK_BENCH=OFF >/dev/null
mapfile -t targets < "$build/fuzz-targets.txt"
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

for t in "${targets[@]}"; do
  [ -n "$t" ] || continue
  echo "-- fuzz_$t for ${seconds}s"
  scratch="$build/fuzz-work/$t"
  mkdir -p "$scratch" "$build/fuzz-artifacts"
  args=(-max_total_time="$seconds" -timeout=10 -max_len=40000 -print_final_stats=1
        -artifact_prefix="$build/fuzz-artifacts/$t-")
  [ -f "fuzz/$t.dict" ] && args+=(-dict="fuzz/$t.dict")
  "$build/fuzz_$t" "${args[@]}" "$scratch" "fuzz/corpus/$t"
done
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a finding"
