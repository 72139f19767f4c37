#!/usr/bin/env bash
# A scenario gives byte-identical output with the steady-state skip and without it: the text log
# with its waveform and timeline picture, and the JSON log.
set -uo pipefail
sim=$1
scenario=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for mode in on off; do
  flag=()
  [[ $mode == off ]] && flag=(--no-steady-skip)
  # The waveform writer refuses jumps, so the plain log and the JSON log run without it.
  "$sim" run "${flag[@]}" "$scenario" >"$work/$mode.txt" 2>&1
  echo "exit $?" >>"$work/$mode.txt"
  "$sim" run "${flag[@]}" --json "$scenario" >"$work/$mode.json" 2>&1
  "$sim" run "${flag[@]}" --vcd "$work/$mode.vcd" --svg "$work/$mode.svg" "$scenario" \
    >"$work/$mode.vcd.txt" 2>&1
  echo "exit $?" >>"$work/$mode.vcd.txt"
done
for kind in txt json vcd svg vcd.txt; do
  if ! cmp "$work/on.$kind" "$work/off.$kind"; then
    echo "FAILED: the $kind output differs with the skip on"
    status=1
  fi
done
if [[ ! -s "$work/off.vcd" || ! -s "$work/off.json" ]]; then
  echo "FAILED: no output"
  status=1
fi
exit $status
