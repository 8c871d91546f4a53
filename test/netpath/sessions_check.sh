#!/usr/bin/env bash
# Sessions through real paths (bench/path with kestrum-delay-line), kestrum in the client's namespace and
# kestrum-server in the server's:
#   - random loss of 1% each way (nftables), 2 ms round trip: a 4-flow download is admitted as a session
#     and every flow carries the server's own count and its TCP figures, with retransmissions above zero
#     (the server is the download's sender); an upload's own count and the server's agree within 0.5%;
#   - a 200 ms round trip at 100 Mbit/s: a one-flow session with the system's autotuning moves far more
#     than one 1 MiB window per round trip (which is 41.9 Mbit/s here) and is not marked as held back by a
#     window, in both directions; the same session with -w 1048576 reads about one window per round trip
#     (well below the link, the 1.5 windows the autotuned flow leaves behind) and is marked as held back
#     by a window or buffer.
# What the figures are against iperf3 on such paths (within 5%, the target) is bench/long-path's to
# show: a test here judges only what a window or a loss cannot fail to do.
#
#   sessions_check.sh KESTRUM KESTRUM_SERVER DELAY_LINE PATH_SCRIPT
# Needs root, /dev/net/tun, ip, tc, nft, ethtool and python3; exits 77 (skipped) saying which is missing.
set -uo pipefail
kestrum=${1:?usage: sessions_check.sh KESTRUM KESTRUM_SERVER DELAY_LINE PATH_SCRIPT}
server=${2:?}
line=${3:?}
path=${4:?}
prefix=${KESTRUM_NETPATH_PREFIX:-kns$$}

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root (network namespaces, a TUN device, qdiscs)"
for t in ip tc nft ethtool python3; do
  command -v "$t" >/dev/null 2>&1 || skip "$t is missing (scripts/setup installs it)"
done
[ -c /dev/net/tun ] || skip "no /dev/net/tun: this kernel or container has no TUN"
for f in "$kestrum" "$server" "$line"; do [ -x "$f" ] || { echo "FAIL: no $f"; exit 1; }; done

work=$(mktemp -d "/tmp/$prefix.sessions.XXXXXX")
trap '"$path" down --prefix "$prefix" >/dev/null 2>&1; rm -rf "$work"' EXIT
failures=0
pass() { echo "ok    $*"; }
fail() {
  echo "FAIL  $*"
  failures=$((failures + 1))
}

# A path and a kestrum-server at its far end; the server's address in $saddr.
path_up() {
  "$path" down --prefix "$prefix" >/dev/null 2>&1
  if ! "$path" up --prefix "$prefix" --delay-line "$line" "$@" >"$work/path.log" 2>&1; then
    cat "$work/path.log"
    echo "FAIL: the path did not come up"
    exit 1
  fi
  eval "$("$path" info --prefix "$prefix")"
  saddr=$path_server_addr
  ip netns exec "$path_server_ns" "$server" --bind "$saddr" --port 9301 --quiet >"$work/server.log" 2>&1 &
  for _ in $(seq 1 50); do
    ip netns exec "$path_client_ns" python3 -c "import socket,sys; socket.create_connection(('$saddr', 9301), 1)" \
      2>/dev/null && return 0
    sleep 0.1
  done
  echo "FAIL: kestrum-server did not start in the server's namespace"
  exit 1
}

# kestrum ARGS... in the client's namespace against the server, its --json document in $work/out.json.
measure() {
  timeout 120 ip netns exec "$path_client_ns" "$kestrum" "$saddr" --json "$@" >"$work/out.json" 2>"$work/out.err"
}

# A Python check of the document: prints "ok TEXT" or "FAIL TEXT".
judge() {
  python3 - "$work/out.json" "$@"
}

# --- loss -------------------------------------------------------------------------------------------------
path_up --rtt-ms 2 --loss-percent 1
if measure --only download -P 4 -t 4; then
  judge <<'EOF'
import json, sys
doc = json.loads(open(sys.argv[1]).read().splitlines()[-1])
flows = doc["download"]["flows"]
retransmits = [f.get("server", {}).get("tcp", {}).get("retransmits") for f in flows]
ok = doc.get("protocol") == "session" and len(flows) == 4 and all(r is not None and r > 0 for r in retransmits)
print(("ok   " if ok else "FAIL ") + f"1% loss, 4-flow download: protocol {doc.get('protocol')}, the server's "
      f"retransmissions per flow {retransmits}, {doc['download']['mbps']:.0f} Mbit/s")
EOF
else
  fail "1% loss, 4-flow download: $(tail -n 1 "$work/out.err")"
fi | tee -a "$work/verdicts"
if measure --only upload -P 4 -t 4; then
  judge <<'EOF'
import json, sys
doc = json.loads(open(sys.argv[1]).read().splitlines()[-1])
up = doc["upload"]
d = up.get("server_difference")
ok = doc.get("protocol") == "session" and d is not None and abs(d) <= 0.005
print(("ok   " if ok else "FAIL ") + f"1% loss, 4-flow upload: its count {up['bytes']} and the server's "
      f"{up.get('server_bytes')} differ by {d * 100 if d is not None else float('nan'):+.3f}%")
EOF
else
  fail "1% loss, 4-flow upload: $(tail -n 1 "$work/out.err")"
fi | tee -a "$work/verdicts"

# --- a long path --------------------------------------------------------------------------------------------
path_up --rtt-ms 200 --rate-mbit 100
window_mbps=$(python3 -c "print(1048576 * 8 / 1e6 / 0.2)")
for dir in download upload; do
  if measure --only "$dir" -t 10; then
    judge "$dir" "$window_mbps" <<'EOF'
import json, sys
doc = json.loads(open(sys.argv[1]).read().splitlines()[-1])
part = doc[sys.argv[2]]
window = float(sys.argv[3])
ok = part["mbps"] > 1.5 * window and part.get("limited_by") != "receive window"
print(("ok   " if ok else "FAIL ") + f"200 ms, 100 Mbit/s, one flow autotuned, {sys.argv[2]}: {part['mbps']:.1f} "
      f"Mbit/s (one 1 MiB window per round trip: {window:.1f}), limited by {part.get('limited_by')}")
EOF
  else
    fail "200 ms, one flow autotuned, $dir: $(tail -n 1 "$work/out.err")"
  fi | tee -a "$work/verdicts"
  if measure --only "$dir" -t 10 -w 1048576; then
    judge "$dir" "$window_mbps" <<'EOF'
import json, sys
doc = json.loads(open(sys.argv[1]).read().splitlines()[-1])
part = doc[sys.argv[2]]
window = float(sys.argv[3])
held = part.get("limited_by")
ok = part["mbps"] < 1.5 * window and held in ("receive window", "send buffer")
print(("ok   " if ok else "FAIL ") + f"200 ms, 100 Mbit/s, one flow with -w 1048576, {sys.argv[2]}: {part['mbps']:.1f} "
      f"Mbit/s against its window's {window:.1f}, limited by {held}")
EOF
  else
    fail "200 ms, one flow with -w 1048576, $dir: $(tail -n 1 "$work/out.err")"
  fi | tee -a "$work/verdicts"
done

failures=$((failures + $(grep -c '^FAIL' "$work/verdicts")))
if [ "$failures" -gt 0 ]; then
  echo "sessions through paths: $failures check(s) failed"
  exit 1
fi
echo "sessions through paths: every check passed"
