#!/usr/bin/env bash
# Builds the station's simulator and runs it on a bundled scenario (or on the arguments given).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
cmake --preset host >/dev/null
cmake --build --preset host -j "$(nproc)" --target evse-sim
if (($#)); then
  exec build/host/bin/evse-sim "$@"
fi
exec build/host/bin/evse-sim run scenarios/charge-gun1.scn
