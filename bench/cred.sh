#!/usr/bin/env bash
# Wall time of teskcred provision, rotate, finalize (100 identity records) and
# commit, each beside the same sequence of systemd-creds (and systemctl)
# calls run by a shell: the difference is the tool's own share.
#
#   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESK_TESTS=OFF -DTESK_BENCH=ON
#   cmake --build build-bench --target teskcred cred_records_bench
#   bash bench/cred.sh build-bench [RUNS]
#
# Runs as root in a private mount namespace: /etc and /var/lib are overlays
# whose upper layers sit in a directory under /var/tmp (the same disk as the
# host's /etc), and a stand-in that answers "inactive" is bind-mounted over
# /usr/bin/systemctl. Nothing outside that directory is changed. Needs
# hyperfine and python3.
set -euo pipefail

if [ "${TESK_CRED_BENCH_INNER:-}" != 1 ]; then
  exec unshare --mount --propagation private env TESK_CRED_BENCH_INNER=1 bash "$0" "$@"
fi

build=$(realpath "${1:-build-bench}")
runs=${2:-30}
work=$(mktemp -d /var/tmp/tesk-cred-bench-XXXXXX)
cleanup() {
  umount -l /usr/bin/systemctl /etc /var/lib 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for d in etc varlib; do mkdir -p "$work/upper/$d" "$work/work/$d"; done
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/upper/etc,workdir=$work/work/etc" /etc
mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$work/upper/varlib,workdir=$work/work/varlib" /var/lib
printf '#!/bin/sh\necho inactive\n' >"$work/systemctl"
chmod 755 "$work/systemctl"
mount --bind "$work/systemctl" /usr/bin/systemctl

T=$build/teskcred
C="/usr/bin/systemd-creds --no-pager"
N=--name=teskd.identity-key
D=/etc/credstore.encrypted
P=$D/teskd.identity-key
R=$P.recovery
S=$work/snap
mkdir -p "$S"

# The states each command starts from, kept as copies (cp -a keeps the two
# names of a pending credential one file).
rm -rf "$D" /var/lib/teskd
"$T" provision && cp -a "$D" "$S/settled"
"$T" rotate && cp -a "$D" "$S/pending"
$C $N decrypt "$P" - 2>/dev/null | "$build/cred_records_bench" /var/lib/teskd 100
"$T" finalize && cp -a "$D" "$S/finalized"
"$T" commit
$C $N decrypt "$S/settled/teskd.identity-key" - >"$work/single" 2>/dev/null
$C $N decrypt "$S/pending/teskd.identity-key" - >"$work/keyset" 2>/dev/null
test "$(ls /var/lib/teskd/identities | wc -l)" = 100

restore() { echo "rm -rf $D $D.tmp && cp -a $S/$1 $D"; }
tmp=$D/bench.tmp
enc() { echo "$C --with-key=host $N encrypt - $tmp <$1 2>/dev/null"; }
dec() { echo "$C $N decrypt $1 - >/dev/null 2>/dev/null"; }
setup="$C setup >/dev/null 2>&1"
guard="/usr/bin/systemctl show --property=ActiveState --value teskd.service >/dev/null"

hf() {  # name prepare command reference
  hyperfine --style none --warmup 3 --runs "$runs" --export-json "$work/$1.json" \
    -n "teskcred $1" --prepare "$2" "$T $1" \
    -n "tool calls" --prepare "$2" "$3" >/dev/null
}
hf provision "rm -rf $D" "mkdir -m 0700 $D; $setup; $(enc "$work/single"); $(dec $tmp); rm -f $tmp"
hf rotate "$(restore settled)" "$setup; $(dec "$P"); $(enc "$work/keyset"); $(dec $tmp); rm -f $tmp"
hf finalize "$(restore pending)" \
  "$guard; $setup; $(dec "$P"); $(dec "$R"); $(enc "$work/single"); $(dec $tmp); rm -f $tmp"
hf commit "$(restore finalized)" "$guard; $setup; $(dec "$P"); $(dec "$R")"

hyperfine -N --style none --warmup 10 --runs $((runs * 5)) -i --export-json "$work/start.json" \
  -n "teskcred start-up (usage line)" "$T x y" -n "/usr/bin/true" /usr/bin/true >/dev/null

python3 - "$work" <<'EOF'
import json, sys
work = sys.argv[1]
calls = {"provision": "setup, encrypt, decrypt", "rotate": "setup, 2 decrypt, encrypt",
         "finalize": "systemctl, setup, 3 decrypt, encrypt", "commit": "systemctl, setup, 2 decrypt"}
ms = lambda s: f"{s*1e3:.1f}"
print("| command | teskcred min / median / mean | tool calls min / median / mean | calls | own share (min) | own share (median) |")
print("|---|---|---|---|---|---|")
for name in ["provision", "rotate", "finalize", "commit"]:
    t, c = json.load(open(f"{work}/{name}.json"))["results"]
    share = lambda k: f"{(t[k]-c[k])*1e3:.1f} ms = {(t[k]-c[k])/t[k]*100:.1f} %"
    print(f"| {name} | {ms(t['min'])} / {ms(t['median'])} / {ms(t['mean'])} ms "
          f"| {ms(c['min'])} / {ms(c['median'])} / {ms(c['mean'])} ms | {calls[name]} | {share('min')} | {share('median')} |")
print()
for r in json.load(open(f"{work}/start.json"))["results"]:
    print(f"- {r['command']}: min {r['min']*1e3:.2f} ms, median {r['median']*1e3:.2f} ms")
EOF
