#!/usr/bin/python3
"""What a user writes to a station, checked without one.

  images    the .bin holds exactly the ELF's loadable bytes from 0x08000000 (gaps as the
            converter pads them), the .hex exactly those bytes at their addresses, and both end
            before the parameter pages (62 and 63, from 0x0801F000), which an update must keep
  openocd   the files (interface and target) that the README's OpenOCD command names are in the
            installed OpenOCD; exits 77 (skipped) where OpenOCD is not installed

Usage: check_flash_files.py images IMAGE.elf
       check_flash_files.py openocd README.md
"""
import pathlib
import re
import shutil
import struct
import sys

FLASH_START = 0x08000000
PARAMETER_PAGES = 0x0801F000
PT_LOAD = 1
SKIP = 77


def loadable_bytes(elf_path):
    """{address: byte} of every loadable segment's file contents, at its load address."""
    data = pathlib.Path(elf_path).read_bytes()
    if data[:6] != b"\x7fELF\x01\x01":
        raise SystemExit(f"{elf_path}: not a little-endian 32-bit ELF file")
    phoff, = struct.unpack_from("<I", data, 0x1C)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x2A)
    memory = {}
    for i in range(phnum):
        kind, offset, _, paddr, filesz, _, _, _ = struct.unpack_from(
            "<IIIIIIII", data, phoff + i * phentsize)
        if kind == PT_LOAD and filesz > 0:
            for n, byte in enumerate(data[offset:offset + filesz]):
                memory[paddr + n] = byte
    return memory


def hex_bytes(path):
    """{address: byte} of an Intel HEX file, with its checksums verified."""
    memory, base = {}, 0
    for number, line in enumerate(pathlib.Path(path).read_text().split(), 1):
        record = bytes.fromhex(line[1:])
        if line[0] != ":" or sum(record) & 0xFF or len(record) != record[0] + 5:
            raise SystemExit(f"{path}:{number}: not a valid record")
        address, kind, payload = (record[1] << 8) | record[2], record[3], record[4:-1]
        if kind == 0:
            for n, byte in enumerate(payload):
                memory[base + address + n] = byte
        elif kind == 2:
            base = int.from_bytes(payload, "big") << 4
        elif kind == 4:
            base = int.from_bytes(payload, "big") << 16
        elif kind == 1:
            break
    return memory


def check_images(elf_path):
    failures = []
    elf = loadable_bytes(elf_path)
    start, end = min(elf), max(elf) + 1
    if start != FLASH_START:
        failures.append(f"the image starts at 0x{start:08X}, not at the flash's 0x{FLASH_START:08X}")
    if end > PARAMETER_PAGES:
        failures.append(f"the image ends at 0x{end:08X}, inside the parameter pages")
    stem = pathlib.Path(elf_path).with_suffix("")
    binary = pathlib.Path(f"{stem}.bin").read_bytes()
    padded = bytes(elf.get(start + n, 0) for n in range(end - start))
    if binary != padded:
        failures.append(f"{stem}.bin ({len(binary)} B) is not the ELF's loadable bytes from "
                        f"0x{start:08X} ({len(padded)} B)")
    from_hex = hex_bytes(f"{stem}.hex")
    if from_hex != elf:
        extra = sorted(set(from_hex) - set(elf))[:3]
        missing = sorted(set(elf) - set(from_hex))[:3]
        failures.append(f"{stem}.hex differs from the ELF's loadable bytes (extra at "
                        f"{[hex(a) for a in extra]}, missing at {[hex(a) for a in missing]})")
    print(f"image: 0x{start:08X} to 0x{end:08X} ({end - start} B), "
          f"{PARAMETER_PAGES - end} B before the parameter pages"
          + ("" if failures else "; the .bin and .hex hold exactly the ELF's loadable bytes"))
    return failures


def check_openocd(readme):
    openocd = shutil.which("openocd")
    if openocd is None:
        print("skipped: openocd is not installed (Debian's openocd)")
        sys.exit(SKIP)
    text = pathlib.Path(readme).read_text()
    commands = [line for line in text.splitlines() if line.lstrip().startswith("openocd ")]
    targets = {t for line in commands for t in re.findall(r"-f (\S+\.cfg)", line)}
    if not targets:
        return [f"{readme}: no `openocd ... -f target/....cfg` command"]
    scripts = pathlib.Path(openocd).resolve().parent.parent / "share" / "openocd" / "scripts"
    failures = [f"{target} is not in {scripts}" for target in sorted(targets)
                if not (scripts / target).is_file()]
    print(f"OpenOCD target files named by {readme}: {', '.join(sorted(targets))}")
    return failures


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("images", "openocd"):
        raise SystemExit(__doc__)
    failures = (check_images if sys.argv[1] == "images" else check_openocd)(sys.argv[2])
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
