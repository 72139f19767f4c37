#!/usr/bin/env bash
# What only makes a soak faster never changes its life: one seed lived with and without a speed-up
# must give the same JSON line, but for the wall time (and, for the steady-state skip, the jumps
# taken).
#   --no-steady-skip: the seed starts with quiet pilot lines, so the skip searches for repeats and
#     tries the free sources' handlers on the images it passes through (trials that must leave no
#     trace).
#   --monitor-full-checks: every safety rule evaluated at every check, against the monitor's
#     shortcut past checks that read nothing new (same checks counted, same findings).
#   soak_parity_test.sh EVSE_SOAK SEED HOURS [FLAG]   (FLAG: --no-steady-skip by default)
set -euo pipefail
soak=$1
seed=$2
hours=$3
flag=${4:---no-steady-skip}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$soak" --seed "$seed" --hours "$hours" --json >"$work/on.json"
"$soak" --seed "$seed" --hours "$hours" --json "$flag" >"$work/off.json"
python3 - "$work/on.json" "$work/off.json" "$flag" <<'PY'
import json, sys
on, off = (json.loads(open(path).read()) for path in sys.argv[1:3])
speed_only = ["wall_seconds"]
if sys.argv[3] == "--no-steady-skip":
    speed_only += ["jumps", "jumped_hours"]
for line in (on, off):
    for key in speed_only:
        line.pop(key)
if on != off:
    for key in sorted(set(on) | set(off)):
        if on.get(key) != off.get(key):
            print(f"{key}: as shipped {on.get(key)!r}, with {sys.argv[3]} {off.get(key)!r}")
    sys.exit(1)
if on["actions"] == 0 or on["monitor_checks"] == 0:
    sys.exit("the life did nothing")
print(f"seed {on['seed']}: the same life both ways ({on['actions']} actions, "
      f"{on['monitor_checks']} monitor checks)")
PY
