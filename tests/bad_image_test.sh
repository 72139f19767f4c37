#!/usr/bin/env bash
# A malformed chip image is refused with a message that says what it is, and exit code 2; the
# simulator never crashes on one.
set -uo pipefail
sim=$1
image=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

check() {  # name, expected text on stderr, image file
  local name=$1 text=$2 file=$3
  "$sim" run --quiet --image "$file" "$work/end.scn" >"$work/out" 2>"$work/err"
  local got=$?
  if [[ $got -eq 2 ]] && grep -qF -- "$text" "$work/err"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED $name: exit $got (wanted 2), stderr: $(cat "$work/err")"
  fi
}

printf '1s end\n' >"$work/end.scn"
printf 'not an image\n' >"$work/text.elf"
check text-file "not an ELF file" "$work/text.elf"
: >"$work/empty.elf"
check empty-file "empty file" "$work/empty.elf"
gzip -c "$image" >"$work/image.elf.gz"
check gzipped "gzip-compressed" "$work/image.elf.gz"
head -c 40 "$image" >"$work/header.elf"
check truncated-header "header is incomplete" "$work/header.elf"
head -c 100 "$image" >"$work/headers.elf"
check truncated-headers "program headers lie outside" "$work/headers.elf"
size=$(stat -c %s "$image")
head -c $((size / 2)) "$image" >"$work/half.elf"
check truncated-half "truncated" "$work/half.elf"
cat /bin/true >"$work/x86.elf"
check other-machine "not a 32-bit little-endian ARM ELF file" "$work/x86.elf"

echo "bad images: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
