#!/usr/bin/env bash
# The README stays the front door: its Performance section links bench/README.md with one line of
# today's figures and holds no table of its own; the benchmarks' tables and their history are in
# bench/README.md, beside the scripts that make them.
#
#   readme_check.sh SOURCE_DIR
set -euo pipefail
src=${1:?usage: readme_check.sh SOURCE_DIR}
failures=0
fail() { echo "readme_check: $*" >&2; failures=$((failures + 1)); }

performance=$(awk '/^## Performance$/ { on = 1; next } on && /^## / { exit } on' "$src/README.md")
[ -n "$performance" ] || fail "README.md has no '## Performance' section"
grep -q '^|' <<<"$performance" && fail "README.md's Performance section holds a table: $(grep -m1 '^|' <<<"$performance")"
grep -q '(bench/README.md)' <<<"$performance" || fail "README.md's Performance section does not link bench/README.md"
for table in '| link, transfer | download vs iperf3 |' '| | download | upload |' \
             '| attack, every stream reopened at once |' '| direction | kestrum Mbit/s | iperf3 Mbit/s |'; do
  grep -qF "$table" "$src/bench/README.md" || fail "bench/README.md lacks the table '$table'"
done

[ "$failures" = 0 ] || exit 1
echo "readme_check: the README links bench/README.md, which holds the benchmarks' tables"
