#!/usr/bin/env bash
# A user's own Release configure (no preset) builds: warnings are not errors there, and the
# simulator's library, where GCC 12 raises a false -Wrestrict at -O3, compiles. The presets keep
# warnings as errors.
set -euo pipefail
cmake=$1 source=$2 binary=$3 preset_binary=$4
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
"$cmake" -S "$source" -B "$binary" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
if grep -q -- "-Werror" "$binary/compile_commands.json"; then
  echo "FAILED: a plain configure turns warnings into errors"
  exit 1
fi
if ! grep -q -- "-Werror" "$preset_binary/compile_commands.json"; then
  echo "FAILED: the preset build does not turn warnings into errors"
  exit 1
fi
"$cmake" --build "$binary" --target evse_sim_app
echo "release build: configured and built"
