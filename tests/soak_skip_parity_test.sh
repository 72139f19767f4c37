#!/usr/bin/env bash
# The steady-state skip changes only how fast a soak runs, never its life: one seed lived with the
# skip and without it must give the same JSON line, but for the wall time and the jumps taken.
# The seed starts with quiet pilot lines, so the skip searches for repeats and tries the free
# sources' handlers on the images it passes through (trials that must leave no trace).
#   soak_skip_parity_test.sh EVSE_SOAK SEED HOURS
set -euo pipefail
soak=$1
seed=$2
hours=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$soak" --seed "$seed" --hours "$hours" --json >"$work/on.json"
"$soak" --seed "$seed" --hours "$hours" --json --no-steady-skip >"$work/off.json"
python3 - "$work/on.json" "$work/off.json" <<'PY'
import json, sys
on, off = (json.loads(open(path).read()) for path in sys.argv[1:3])
for line in (on, off):
    for speed_only in ("wall_seconds", "jumps", "jumped_hours"):
        line.pop(speed_only)
if on != off:
    for key in sorted(set(on) | set(off)):
        if on.get(key) != off.get(key):
            print(f"{key}: skip on {on.get(key)!r}, skip off {off.get(key)!r}")
    sys.exit(1)
if on["actions"] == 0 or on["monitor_checks"] == 0:
    sys.exit("the life did nothing")
print(f"seed {on['seed']}: the same life both ways ({on['actions']} actions, "
      f"{on['monitor_checks']} monitor checks)")
PY
