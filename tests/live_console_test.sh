#!/usr/bin/env bash
# `evse-sim live` in a terminal: `help`, `status`, and --quiet-lights saying once that a light
# blinks instead of logging every toggle.
set -uo pipefail
sim=$1
out=$( (printf 'help\ngun1 vehicle B\n'; sleep 1; printf 'status\nend\n') |
  timeout 30 "$sim" live --speed 50 --quiet-lights)
failed=0
expect() {  # description, pattern (extended regex), wanted count: "some" or a number
  local count
  count=$(grep -cE -- "$2" <<<"$out")
  if [[ $3 == some && $count -eq 0 ]] || [[ $3 != some && $count -ne $3 ]]; then
    echo "FAILED: $1 ($count lines match '$2')"
    failed=1
  fi
}
expect "help lists status" '^  status ' 1
expect "status: gun 1" '^gun1: vehicle B, state B, .*light blinking blue' 1
expect "status: gun 2" '^gun2: vehicle A, state A, ' 1
expect "status: the station" '^station: .*power on, boot window closed' 1
expect "the blink said once" ' gun1 light blinking blue$' 1
if (($(grep -c ' gun1 light ' <<<"$out") > 5)); then
  echo "FAILED: the blinking is logged"; failed=1
fi
[[ $failed -eq 0 ]] || { echo "$out"; exit 1; }
echo "live console: passed"
