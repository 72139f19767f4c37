#!/usr/bin/env bash
# Builds the project and runs every test (the web panel's in headless Chromium, skipped where no
# browser could be installed): once as built for use, once under AddressSanitizer and
# UndefinedBehaviorSanitizer; runs each fuzz target briefly over its seed corpus (clang, libFuzzer);
# then builds the chip image and checks it (memory use, vector table, instruction set, worst-case
# stack), printing its figures.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
jobs=$(nproc)
for preset in host sanitize fuzz chip; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
