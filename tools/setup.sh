#!/usr/bin/env bash
# Installs what building and testing the project needs, on a fresh Debian machine; does nothing
# for packages already there.
set -euo pipefail

packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
          nlohmann-json3-dev python3-serial clang libclang-rt-14-dev pkg-config libcpp-httplib-dev
          parallel
          libunicorn-dev libpugixml-dev
          gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi
          libstdc++-arm-none-eabi-newlib)
# The browser that the web panel's test drives; where it cannot be installed that test skips.
browser=(chromium chromium-driver python3-selenium)
# The engineers' tools that tests read our outputs with (the waveform file in sigrok-cli and
# GTKWave's converters; OpenOCD's target file for the chip; GDB on the emulated chip); where they
# cannot be installed, those tests skip.
engineer_tools=(sigrok-cli gtkwave openocd gdb-multiarch)

sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
updated=false
install_missing() {  # packages...; returns apt's status
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  if ! $updated; then
    "${sudo_cmd[@]}" apt-get update
    updated=true
  fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y "${missing[@]}"
}

install_missing "${packages[@]}"
install_missing "${browser[@]}" ||
  echo "setup: cannot install ${browser[*]}: the web panel's browser test will be skipped" >&2
install_missing "${engineer_tools[@]}" ||
  echo "setup: cannot install ${engineer_tools[*]}: the tests that use them will be skipped" >&2
