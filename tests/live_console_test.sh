#!/usr/bin/env bash
# `evse-sim live` in a terminal: `help`, `status`, and --quiet-lights saying once that a light
# blinks instead of logging every toggle. Waits for what it reads (at most 60 s), not for a time.
set -uo pipefail
sim=$1
work=$(mktemp -d)
mkfifo "$work/in"
"$sim" live --speed 20 --quiet-lights <"$work/in" >"$work/out" 2>&1 &
pid=$!
exec 3>"$work/in"
trap 'exec 3>&-; kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
printf 'help\ngun1 vehicle B\n' >&3
for ((i = 0; i < 600; ++i)); do
  grep -q ' gun1 light blinking blue$' "$work/out" && break
  sleep 0.1
done
printf 'status\nend\n' >&3
for ((i = 0; i < 100; ++i)); do
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
out=$(cat "$work/out")
failed=0
expect() {  # description, pattern (extended regex), wanted count
  local count
  count=$(grep -cE -- "$2" <<<"$out")
  if [[ $count -ne $3 ]]; then
    echo "FAILED: $1 ($count lines match '$2')"
    failed=1
  fi
}
expect "help lists status" '^  status ' 1
expect "status: gun 1" '^gun1: vehicle B, state B, .*light blinking blue' 1
expect "status: gun 2" '^gun2: vehicle A, state A, ' 1
expect "status: the station" '^station: [0-9.]+ s, power on, boot window (open|closed)' 1
expect "the blink said once" ' gun1 light blinking blue$' 1
if (($(grep -c ' gun1 light ' <<<"$out") > 5)); then
  echo "FAILED: the blinking is logged"; failed=1
fi
[[ $failed -eq 0 ]] || { echo "$out"; exit 1; }
echo "live console: passed"
