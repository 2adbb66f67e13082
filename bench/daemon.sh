#!/usr/bin/env bash
# The whole tesknetd program, as a service manager runs it, in a throwaway
# network namespace. Needs root, hyperfine and a build with the benchmarks:
#
#   cmake -S . -B build -DTESK_BENCH=ON
#   cmake --build build --target tesknetd daemon_bench ready_floor ready_floor_shared
#   sudo bash bench/daemon.sh [BUILD_DIR] [RUNS] [REQUESTS]
#
# 1. Start-up: the time from the spawn of tesknetd (NOTIFY_SOCKET naming a
#    datagram socket the harness owns) to the arrival of READY=1, over RUNS
#    runs (default 200), taking turns with the floors: a service that only
#    sends READY=1 (bench/ready_floor.cpp), linked like tesknetd and with the
#    shared C++ runtime, and /bin/true's spawn to exit. BASELINE=path adds
#    another build of tesknetd to the turns. Then hyperfine's view of
#    `tesknetd --version` against /bin/true.
# 2. Memory: REQUESTS requests (default 100,000; mostly a cheap rejected
#    request, every hundredth an open_tun followed by two set_tun_routes,
#    plus the largest accepted body, an oversize body and a body that is not
#    JSON) from the library client, running as the allowed uid 0. VmHWM,
#    VmRSS, PSS, private memory, threads and open descriptors of the daemon
#    before, at 1k, 10k, 50k and at the end; then its resident memory by
#    mapping (from /proc/PID/smaps).
# TESKNETD=path measures another build of the daemon with the same harness.
set -euo pipefail

build=$(realpath "${1:-build}")
runs=${2:-200}
requests=${3:-100000}
daemon=$(realpath "${TESKNETD:-$build/tesknetd}")
bench=$build/daemon_bench

if [ "${TESK_BENCH_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "daemon.sh: run as root (tesknetd refuses to start otherwise)" >&2; exit 1; }
  command -v hyperfine >/dev/null || { echo "daemon.sh: hyperfine is required (apt-get install hyperfine)" >&2; exit 1; }
  for f in "$daemon" "$bench" "$build/ready_floor" "$build/ready_floor_shared" ${BASELINE:+"$BASELINE"}; do
    [ -x "$f" ] || { echo "daemon.sh: $f not found; build the targets named above" >&2; exit 1; }
  done
  # A private network namespace that disappears with this process: the
  # TUN interfaces and routes of the load never reach the host.
  exec env TESK_BENCH_INSIDE=1 TESKNETD="$daemon" unshare --net -- bash "$0" "$build" "$runs" "$requests"
fi

work=$(mktemp -d /tmp/daemon-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
sock=$work/run/tesknetd.sock

echo "== machine"
echo "$(uname -srm), $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
echo "load: $(uptime)"
echo "daemon: $daemon"
ldd "$daemon" | awk '{print "  " $1}'
size "$daemon" | tail -1 | awk '{printf "  text %d, data %d, bss %d bytes\n", $1, $2, $3}'

echo "== 1. start-up to READY=1 ($runs runs each, taking turns, after 10 warm-up rounds)"
baseline=()
if [ -n "${BASELINE:-}" ]; then
  echo "baseline: $BASELINE ($(ldd "$BASELINE" | awk '{printf "%s ", $1}'))"
  baseline=(--ready "baseline" "$BASELINE --allow-uid=0 --socket=$sock")
fi
"$bench" startup "$runs" 10 \
  --ready tesknetd "$daemon --allow-uid=0 --socket=$sock" \
  "${baseline[@]}" \
  --ready ready_floor "$build/ready_floor" \
  --ready ready_floor_shared "$build/ready_floor_shared" \
  --exit /bin/true /bin/true

echo "== hyperfine: tesknetd --version (load, static set-up, options, one line) against /bin/true"
hyperfine -N --warmup 20 --runs "$runs" -n "tesknetd --version" "$daemon --version" -n /bin/true /bin/true

echo "== 2. $requests requests"
DAEMON_BENCH_STDERR=$work/daemon.log "$bench" load "$requests" "$sock" "$daemon" --allow-uid=0 --socket="$sock"
echo "daemon log: $(grep -c '"level":"WARN"' "$work/daemon.log") WARN records," \
  "$(grep -c '"level":"ERROR"' "$work/daemon.log" || true) ERROR records," \
  "last: $(tail -1 "$work/daemon.log" | cut -c1-120)"
echo "load: $(uptime)"
