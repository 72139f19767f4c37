#!/bin/sh
# A long run of one fuzz target over a copy of its seed corpus (the repository's stays small).
#   tools/fuzz.sh TARGET [INPUTS] [more libFuzzer options, e.g. -jobs=2 -workers=2]
# Builds the fuzz preset first. Exits non-zero on a finding; the input is kept in the work dir.
set -eu
cd "$(dirname "$0")/.."
if [ $# -lt 1 ]; then
  echo "usage: tools/fuzz.sh TARGET [INPUTS] [libFuzzer options]" >&2
  echo "targets: fuzz_registers_configuration_stream fuzz_registers_rfid_stream" \
    "fuzz_registers_parameter_page (fast), fuzz_configuration_stream fuzz_rfid_stream" \
    "fuzz_parameter_page (on the simulated board), fuzz_elf_image (the chip image's loader)," \
    "fuzz_image (the shipped image on the emulated chip)" >&2
  exit 2
fi
target=$1
runs=${2:-10000000}
shift $(( $# >= 2 ? 2 : 1 ))
case $target in
  fuzz_configuration_stream) corpus=configuration_stream; max_len=160 ;;
  fuzz_rfid_stream) corpus=rfid_stream; max_len=98 ;;
  fuzz_parameter_page) corpus=parameter_page; max_len=2048 ;;
  fuzz_registers_configuration_stream) corpus=registers_configuration_stream; max_len=161 ;;
  fuzz_registers_rfid_stream) corpus=rfid_stream; max_len=98 ;;
  fuzz_registers_parameter_page) corpus=parameter_page; max_len=2048 ;;
  fuzz_elf_image) corpus=elf_image; max_len=8192 ;;
  fuzz_image) corpus=image; max_len=256 ;;
  *) echo "tools/fuzz.sh: unknown target '$target'" >&2; exit 2 ;;
esac
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "$target"
work=$(mktemp -d "${TMPDIR:-/tmp}/$target.XXXXXX")
cp -r "fuzz/corpus/$corpus" "$work/corpus"
echo "corpus and findings in $work"
cd "$work"
exec "$OLDPWD/build/fuzz/bin/$target" -runs="$runs" -max_len="$max_len" -print_final_stats=1 \
  "$@" corpus
