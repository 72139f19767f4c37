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
  if [[ $got -eq $code ]] && { [[ -z $text ]] || grep -qF -- "$text" "$work/err"; }; then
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

check directory-flash 2 "is a directory" "$sim" run --flash "$work" "$work/end.scn"

# Bad numbers are refused with the rule, not with a 300-digit bound nor by freezing the run.
for speed in nan inf 0 -1 1e9 10000.5 ""; do
  check "speed-$speed" 2 "is not a number above 0 and at most 10000" \
    timeout 10 "$sim" live --speed "$speed"
  if grep -qE '[0-9]{20}' "$work/err"; then
    failed=$((failed + 1)); echo "FAILED speed-$speed: a long number in $(cat "$work/err")"
  fi
done
for seed in -1 "" 18446744073709551616 99999999999999999999 12a; do
  check "seed-$seed" 2 "is not a whole number from 0 to 18446744073709551615" \
    "$sim" run --seed "$seed" "$work/end.scn"
done
check largest-seed 0 "" "$sim" run --quiet --seed 18446744073709551615 "$work/end.scn"

# A flash file that cannot be kept is refused before the run, naming what the user gave.
head -c 131072 /dev/zero | tr '\0' '\377' >"$work/flash.bin"
chmod 444 "$work/flash.bin"
as_user=()
if [[ $(id -u) -eq 0 ]] && command -v setpriv >/dev/null; then
  # The superuser may write anything: the check runs as nobody, who may read the files.
  chmod 755 "$work"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
if [[ $(id -u) -ne 0 || ${#as_user[@]} -gt 0 ]]; then
  check read-only-flash 2 "flash.bin: the file is read-only" \
    "${as_user[@]}" "$sim" run --flash "$work/flash.bin" "$work/end.scn"
  if [[ -s "$work/out" ]] || grep -q "\.tmp" "$work/err"; then
    failed=$((failed + 1)); echo "FAILED read-only-flash: ran, or named the temporary file"
  fi
fi

# Control characters from outside are shown escaped, never sent to the terminal raw.
check escaped-file-name 2 '\x1B[2J' "$sim" run "$work/"$'\e[2J'"none.scn"
printf '0 frob\033[2Jnicate\n' >"$work/control.scn"
check escaped-command 2 "unknown command 'frob\\x1B[2Jnicate'" "$sim" run "$work/control.scn"
if grep -q $'\e' "$work/err"; then
  failed=$((failed + 1)); echo "FAILED escaped-command: a raw escape character on stderr"
fi
# A scenario whose read fails is bad input, not an empty run.
check unreadable-scenario 2 "cannot read the scenario file" "$sim" run /proc/self/mem

echo "cli: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
