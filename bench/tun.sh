#!/usr/bin/env bash
# Times TUN creation and route replacement by tesknetd's kernel code against
# iproute2 (`ip -batch`) doing the same kernel changes, in a throwaway
# network namespace. Needs root, hyperfine and a build with the benchmarks:
#
#   cmake -S . -B build -DTESK_BENCH=ON && cmake --build build --target tun_bench
#   sudo bash bench/tun.sh [build/tun_bench] [runs]
#
# (a) open: create the TUN interface, MTU 1280, up, 8 host addresses, 512
#     routes, then remove it (ours: Open and close; ip: tuntap add ... del).
# (b) replace: on a TUN holding 512 routes, add 512 other routes and delete
#     the 512 old ones (ours: ReplaceRoutes; ip: 512 route add + 512 route del).
# Prints hyperfine's tables and the ratio ours / iproute2 for each.
set -euo pipefail

bench=$(realpath "${1:-build/tun_bench}")
runs=${2:-50}
ip=/sbin/ip
name=tesk0

if [ "${TESK_BENCH_INSIDE:-}" != 1 ]; then
  command -v hyperfine >/dev/null || { echo "tun.sh: hyperfine is required (apt-get install hyperfine)" >&2; exit 1; }
  [ -x "$bench" ] || { echo "tun.sh: $bench not found; build the tun_bench target" >&2; exit 1; }
  # A private network namespace that disappears with this process.
  exec env TESK_BENCH_INSIDE=1 unshare --net -- bash "$0" "$bench" "$runs"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" batch-open "$name" >"$work/open.batch"
"$bench" batch-setup "$name" >"$work/setup.batch"
"$bench" batch-replace "$name" >"$work/replace.batch"
# Puts a persistent TUN with the first route set in place before each run.
cat >"$work/reset.sh" <<RESET
$ip tuntap del dev $name mode tun 2>/dev/null || true
$ip -batch $work/setup.batch
RESET

ratio() {
  # hyperfine CSV: command,mean,stddev,median,user,system,min,max
  awk -F, 'NR == 2 { ours = $2; oursMed = $4 } NR == 3 { ip = $2; ipMed = $4 }
    END { printf "%s: ours %.2f ms, iproute2 %.2f ms (means); ratio ours/iproute2 %.2f (means), %.2f (medians)\n",
          label, ours * 1000, ip * 1000, ours / ip, oursMed / ipMed }' label="$1" "$2"
}

echo "== (a) open: 8 addresses, 512 routes"
hyperfine -N --warmup 5 --runs "$runs" --export-csv "$work/open.csv" \
  -n ours "$bench open $name" \
  -n iproute2 "$ip -batch $work/open.batch"

echo "== (b) replace: 512 routes by 512 other routes"
hyperfine -N --warmup 5 --runs "$runs" --export-csv "$work/replace.csv" \
  --prepare "bash $work/reset.sh" \
  -n ours "$bench replace $name" \
  -n iproute2 "$ip -batch $work/replace.batch"

echo "== summary"
ratio open "$work/open.csv"
ratio replace "$work/replace.csv"
