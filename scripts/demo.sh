#!/usr/bin/env bash
# Demonstration: tesknetd serving an unprivileged client inside a throwaway
# network namespace. Run as root on a Debian machine; installs what is
# missing, builds, runs, shows the result and cleans up.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: run as root (it creates a network namespace and TUN interfaces)" >&2
  exit 1
fi

bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESK_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target tesknetd tesknet-demo-client >/dev/null
modprobe tun 2>/dev/null || true

ns="teskdemo-$$"
work=$(mktemp -d /tmp/teskdemo.XXXXXX)
chmod 0755 "$work"
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A stand-in for resolvectl (no systemd-resolved here): it records its
# arguments. tesknetd accepts only a root-owned, non-writable regular file.
cat >"$work/resolvectl" <<STUB
#!/bin/sh
echo "resolvectl \$*" >>"$work/resolvectl.log"
STUB
chmod 0755 "$work/resolvectl"

ip netns add "$ns"
ip -n "$ns" link set lo up

# The peer is an unprivileged uid (nobody); the daemon runs as root with the
# peer's group, as the service unit does, so the socket is reachable by it.
peer_uid=$(id -u nobody)
peer_gid=$(id -g nobody)
sock="$work/run/tesknetd.sock"

echo "== starting tesknetd in network namespace $ns (peer uid $peer_uid)"
ip netns exec "$ns" setpriv --regid="$peer_gid" --clear-groups \
  "$root/$build/tesknetd" --allow-uid="$peer_uid" --socket="$sock" \
  --allow-prefix=100.64.0.0/16 --allow-prefix=fd00:7e5c::/32 \
  --enable-dns --resolvectl-path="$work/resolvectl" 2>"$work/tesknetd.log" &
daemon_pid=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done

echo "== the client (uid $peer_uid) sends six requests; the fifth asks for an address outside the allow list"
ip netns exec "$ns" setpriv --reuid="$peer_uid" --regid="$peer_gid" --clear-groups \
  "$root/$build/tesknet-demo-client" "$sock" \
  '{"version":5,"operation":"open_tun","addresses":["100.64.0.1/32","fd00:7e5c::1/128"],"routes":["100.64.0.2/32","100.64.0.3/32"]}' \
  '{"version":5,"operation":"set_tun_routes","addresses":["100.64.0.1/32","fd00:7e5c::1/128"],"routes":["100.64.0.3/32","100.64.0.4/32","fd00:7e5c::2/128"]}' \
  '{"version":5,"operation":"open_dns"}' \
  '{"version":5,"operation":"set_dns","interface_name":"teskdns0","resolver":"192.0.2.53:1053","search_domains":["tesk.example"],"route_domains":["."],"dns_default_route":true}' \
  '{"version":5,"operation":"open_tun","addresses":["192.168.1.1/32"],"routes":[]}' \
  '{"version":5,"operation":"reset_dns"}' || true

echo
echo "== resolvectl calls the daemon made"
cat "$work/resolvectl.log" 2>/dev/null || echo "(none)"

echo
echo "== stopping tesknetd with SIGTERM"
kill -TERM "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=""
echo "tesknetd exited with status $status; socket file left behind: $([ -e "$sock" ] && echo yes || echo no)"

echo
echo "== tesknetd's log (JSON lines on standard error)"
cat "$work/tesknetd.log"
