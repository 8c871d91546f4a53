# What the checks of our systemd units judge: the lines about our units, never another unit's. Sourced by
# units_check.sh (systemd-analyze verify) and scripts/deploy-test (systemctl --failed); what a machine's
# other units make systemd say is shown, not judged.

# The names of our units, as systemd names them in its messages.
our_unit_names=(kestrum-server.service kestrum-probe.service kestrum-probe.timer)

# our_lines [EXTRA_NAME...] <TEXT: the lines of TEXT that name one of our units (by name or by a path that
# ends in it) or one of the extra names (a folder of ours); the other lines go to standard error, marked
# as not judged.
our_lines() {
  local args=() name line
  for name in "${our_unit_names[@]}" "$@"; do args+=(-e "$name"); done
  while IFS= read -r line || [ -n "$line" ]; do
    [ -n "$line" ] || continue
    if grep -q -F "${args[@]}" <<<"$line"; then
      printf '%s\n' "$line"
    else
      printf 'not about our units, not judged: %s\n' "$line" >&2
    fi
  done
}

# our_failed_units <`systemctl --failed --plain --no-legend`: the lines of the failed units that are ours
# (kestrum*); the others to standard error, marked as not judged.
our_failed_units() {
  local line unit
  while IFS= read -r line || [ -n "$line" ]; do
    [ -n "$line" ] || continue
    read -r unit _ <<<"$line"
    case "$unit" in
      kestrum*) printf '%s\n' "$line" ;;
      *) printf 'not ours, not judged: %s\n' "$line" >&2 ;;
    esac
  done
}
