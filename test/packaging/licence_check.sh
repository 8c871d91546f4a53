#!/usr/bin/env bash
# The licence says the same wherever the source goes: LICENSE is the MIT licence of the brimvale-kestrum
# developers, debian/copyright carries it word for word (the packages' copyright files are made from it;
# debian/rules adds yyjson's), and the README names it. scripts/package checks the Windows zip's copy.
#
#   licence_check.sh SOURCE_DIR
set -euo pipefail
src=${1:?usage: licence_check.sh SOURCE_DIR}
failures=0
fail() { echo "licence_check: $*" >&2; failures=$((failures + 1)); }

licence="$src/LICENSE"
if [ ! -s "$licence" ]; then
  fail "there is no LICENSE at the root"
else
  [ "$(head -n 1 "$licence")" = "MIT License" ] || fail "LICENSE is not the MIT licence: $(head -n 1 "$licence")"
  grep -qx 'Copyright (c) 2026 The brimvale-kestrum developers' "$licence" ||
    fail "LICENSE does not name the brimvale-kestrum developers as the holders"
  grep -q 'Permission is hereby granted, free of charge, to any person obtaining a copy' "$licence" ||
    fail "LICENSE does not grant the MIT licence's permission"
  # The whole text, line for line, in debian/copyright.
  python3 - "$licence" "$src/debian/copyright" <<'PY' || fail "debian/copyright does not carry LICENSE word for word"
import sys
licence, copyright = (open(p, encoding="utf-8").read() for p in sys.argv[1:])
sys.exit(0 if licence.strip("\n") in copyright else 1)
PY
fi
grep -qi 'no licence has been chosen' "$src/debian/copyright" && fail "debian/copyright still says no licence was chosen"
grep -qx '## Licence' "$src/README.md" || fail "README.md has no '## Licence' section"
grep -q 'MIT licence: see \[LICENSE\](LICENSE)' "$src/README.md" || fail "README.md does not name the MIT licence and link LICENSE"

[ "$failures" = 0 ] || exit 1
echo "licence_check: LICENSE, debian/copyright and the README say MIT, of the brimvale-kestrum developers"
