#!/usr/bin/env bash
# The unit checks judge our units' lines only: the filter keeps exactly the lines about our units, and
# units_check.sh, run with the real systemd-analyze, passes beside a broken unit of the machine's that ours
# depend on, and fails on a fault of ours, beside it or not.
#
#   our_units_check.sh SOURCE_DIR KESTRUM_SERVER_BINARY KESTRUM_BINARY
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=${1:?usage: our_units_check.sh SOURCE_DIR SERVER_BINARY KESTRUM_BINARY}
server=${2:?}
kestrum=${3:?}
# shellcheck source=our_units.sh
. "$here/our_units.sh"
work=$(mktemp -d /tmp/kestrum-our-units.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
expect() { # expect WHAT WANTED GOT
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
  else
    echo "FAILED: $1: wanted [$2], got [$3]"
    failures=$((failures + 1))
  fi
}

# The filters, line by line: "1" when the line is judged.
while IFS='|' read -r judged line; do
  got=$(our_lines /tmp/kestrum-units.X/ <<<"$line" 2>/dev/null | wc -l)
  expect "our_lines: $line" "$judged" "$got"
done <<'LINES'
1|/tmp/kestrum-units.X/kestrum-server.service:12: Unknown key 'Bogus' in section [Service], ignoring.
1|kestrum-probe.service: Command /tmp/kestrum-units.X/bin/kestrum is not executable: No such file or directory
1|kestrum-probe.timer: Refusing to start, unit kestrum-probe.service to trigger not loaded.
1|/tmp/kestrum-units.X/bin/kestrum-server: a line about a file of ours
0|/lib/systemd/system/network-online.target:3: Unknown key 'Bogus' in section [Unit], ignoring.
0|network-online.target: Cannot add dependency job, ignoring: Unit network-online.target failed to load properly
0|/etc/systemd/system/other.service:5: Unknown key 'Frobnicate' in section [Service], ignoring.
LINES
while IFS='|' read -r judged line; do
  got=$(our_failed_units <<<"$line" 2>/dev/null | wc -l)
  expect "our_failed_units: $line" "$judged" "$got"
done <<'LINES'
1|kestrum-probe.service loaded failed failed Measures the network path
1|kestrum-server.service loaded failed failed kestrum speed-test server
0|systemd-remount-fs.service loaded failed failed Remount Root and Kernel File Systems
0|e2scrub_reap.service loaded failed failed Remove Stale Online ext4 Metadata Check Snapshots
LINES

# The real check. A unit of the machine's that ours want (network-online.target) with a fault of its own,
# found first on systemd's unit path; and a copy of our sources whose kestrum-server unit has one.
mkdir -p "$work/machine" "$work/faulty"
printf '[Unit]\nDescription=broken on purpose\nBogus=1\n' >"$work/machine/network-online.target"
cp -r "$src/packaging" "$work/faulty/"
sed -i 's/^\[Service\]$/[Service]\nFrobnicate=yes/' "$work/faulty/packaging/systemd/kestrum-server.service.in"
grep -q '^Frobnicate=yes$' "$work/faulty/packaging/systemd/kestrum-server.service.in"
run() { # run SOURCE_DIR [UNIT_PATH]: units_check.sh's exit status; its output in $work/out
  local status=0
  if [ -n "${2:-}" ]; then
    SYSTEMD_UNIT_PATH="$2:" "$here/units_check.sh" "$1" "$server" "$kestrum" >"$work/out" 2>&1 || status=$?
  else
    "$here/units_check.sh" "$1" "$server" "$kestrum" >"$work/out" 2>&1 || status=$?
  fi
  echo "$status"
}
expect "our units as they are" 0 "$(run "$src")"
expect "our units beside a machine's unit that makes systemd-analyze warn" 0 "$(run "$src" "$work/machine")"
grep -q "not judged: .*network-online.target:3: Unknown key 'Bogus'" "$work/out" ||
  { echo "FAILED: the machine's warning is not shown:"; cat "$work/out"; failures=$((failures + 1)); }
expect "a fault of our own" 1 "$(run "$work/faulty")"
grep -q "kestrum-server.service:.*Frobnicate" "$work/out" ||
  { echo "FAILED: our fault is not named:"; cat "$work/out"; failures=$((failures + 1)); }
expect "a fault of our own beside the machine's" 1 "$(run "$work/faulty" "$work/machine")"

[ "$failures" = 0 ] || exit 1
echo "our_units_check: the unit checks judge our units' lines only"
