#!/usr/bin/env bash
# The simulator's exit codes and messages: 0 when every expectation held, 1 when one failed, 2 on
# bad input, reported before anything runs.
set -uo pipefail
sim=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

check() {  # name, expected exit code, expected text on stderr, command...
  local name=$1 code=$2 text=$3
  shift 3
  "$@" >"$work/out" 2>"$work/err"
  local got=$?
  if [[ $got -eq $code ]] && grep -qF -- "$text" "$work/err"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED $name: exit $got (wanted $code), stderr: $(cat "$work/err")"
  fi
}

printf '0 gun1 vehicle B\n1s expect gun1 relay closed\n' >"$work/false.scn"
check false-expectation 1 "false.scn:2: expect gun1 relay closed: seen open" \
  "$sim" run --quiet "$work/false.scn"

printf '0 power on\n2s power off\n1s power on\n' >"$work/back.scn"
check time-goes-back 2 "back.scn:3: time goes back" "$sim" run "$work/back.scn"
if [[ -s "$work/out" ]]; then
  failed=$((failed + 1)); echo "FAILED time-goes-back: the run started before the error"
fi
printf '0 send "abc\n' >"$work/string.scn"
check unterminated-string 2 "string.scn:1: unterminated string" "$sim" run "$work/string.scn"
printf '0 frobnicate\n' >"$work/unknown.scn"
check unknown-command 2 "unknown.scn:1: unknown command 'frobnicate'" "$sim" run "$work/unknown.scn"
check missing-file 2 "does not exist" "$sim" run "$work/none.scn"
check no-subcommand 2 "subcommand" "$sim"
printf 'tiny' >"$work/tiny.bin"
printf '1s end\n' >"$work/end.scn"
check bad-flash-file 2 "holds 4 bytes" "$sim" run --flash "$work/tiny.bin" "$work/end.scn"

echo "cli: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
