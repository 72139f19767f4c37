#!/usr/bin/python3
"""Checks of the chip image (an ELF for the STM32G070CB, Cortex-M0+).

  memory        prints flash and RAM use; fails if the image reaches the configuration page or
                the RAM cannot hold the data, the heap reserve and the stack reserve
  vectors       the vector table: 46 words, stack top, every handler in its slot, reserved words 0
  instructions  every instruction of the image is one the ARMv6-M architecture has
  debuginfo     full debug information for a debugger: a line table and types for the firmware's
                own code and variables, all of it in sections that are never loaded (no flash
                cost)
  stack         worst-case stack: the compiler's stack use per function (-fstack-usage, written
                with the call graph by -fcallgraph-info) and, for library code, the function's
                prologue; the worst call path from the reset entry plus that of every interrupt
                level that can pre-empt it must fit the reserved stack

Usage: check_chip_image.py --elf IMAGE.elf --callgraph-dir DIR {memory,vectors,instructions,stack,debuginfo}
"""

import argparse
import pathlib
import re
import shutil
import struct
import subprocess
import sys

FLASH_START = 0x08000000
PARAMETER_PAGE = 0x0801F000  # the parameter area: pages 62 and 63
RAM_START = 0x20000000
RAM_SIZE = 36 * 1024
FLASH_GOAL = 16 * 1024
RAM_GOAL = 4 * 1024
# An exception entry stacks eight words, plus one word to keep the stack 8-byte aligned.
EXCEPTION_FRAME = 8 * 4 + 4

# Vector table of the STM32G070: exception number -> handler name, None where the word is reserved.
VECTORS = (
    ["<stack top>", "Reset_Handler", "NMI_Handler", "HardFault_Handler"]
    + [None] * 7
    + ["SVC_Handler", None, None, "PendSV_Handler", "SysTick_Handler"]
    + ["WWDG_IRQHandler", None, "RTC_TAMP_IRQHandler", "FLASH_IRQHandler", "RCC_IRQHandler",
       "EXTI0_1_IRQHandler", "EXTI2_3_IRQHandler", "EXTI4_15_IRQHandler", None,
       "DMA1_Channel1_IRQHandler", "DMA1_Channel2_3_IRQHandler",
       "DMA1_Ch4_7_DMAMUX1_OVR_IRQHandler", "ADC1_IRQHandler", "TIM1_BRK_UP_TRG_COM_IRQHandler",
       "TIM1_CC_IRQHandler", None, "TIM3_IRQHandler", "TIM6_IRQHandler", "TIM7_IRQHandler",
       "TIM14_IRQHandler", "TIM15_IRQHandler", "TIM16_IRQHandler", "TIM17_IRQHandler",
       "I2C1_IRQHandler", "I2C2_IRQHandler", "SPI1_IRQHandler", "SPI2_IRQHandler",
       "USART1_IRQHandler", "USART2_IRQHandler", "USART3_4_IRQHandler"]
)
# Handlers the program defines itself; every other slot must lead to Default_Handler.
OWN_HANDLERS = {
    "Reset_Handler", "NMI_Handler", "HardFault_Handler", "SVC_Handler", "PendSV_Handler",
    "SysTick_Handler", "RCC_IRQHandler", "DMA1_Channel1_IRQHandler",
    "DMA1_Channel2_3_IRQHandler", "ADC1_IRQHandler", "TIM3_IRQHandler", "TIM6_IRQHandler",
    "TIM7_IRQHandler", "USART1_IRQHandler",
}
# Calls the static call graph holds but the program can never make, with the reason.
GROWING_BUFFER = "snprintf writes into the caller's fixed buffer; only a growing one is allocated"
NEVER_CALLED = {
    ("__ssputs_r", "_malloc_r"): GROWING_BUFFER,
    ("__ssputs_r", "_realloc_r"): GROWING_BUFFER,
    ("__ssputs_r", "_free_r"): GROWING_BUFFER,
}
SYSTICK_EXCEPTION = 15
FAULT_EXCEPTIONS = {2, 3}


class Elf:
    """The sections and symbols of a little-endian 32-bit ELF file."""

    def __init__(self, path):
        self.path = str(path)
        self.data = pathlib.Path(path).read_bytes()
        if self.data[:6] != b"\x7fELF\x01\x01":
            raise SystemExit(f"{path}: not a little-endian 32-bit ELF file")
        shoff, = struct.unpack_from("<I", self.data, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", self.data, 0x2E)
        raw = [struct.unpack_from("<IIIIIIIIII", self.data, shoff + i * shentsize)
               for i in range(shnum)]
        names = raw[shstrndx]
        self.sections = []
        for name, kind, flags, addr, offset, size, link, _, _, entsize in raw:
            self.sections.append({
                "name": self._string(names[4], name), "type": kind, "flags": flags,
                "addr": addr, "offset": offset, "size": size, "link": link, "entsize": entsize})
        self.symbols = []
        for section in self.sections:
            if section["type"] != 2:  # SHT_SYMTAB
                continue
            strings = self.sections[section["link"]]["offset"]
            for i in range(section["size"] // 16):
                name, value, size, info, _, shndx = struct.unpack_from(
                    "<IIIBBH", self.data, section["offset"] + 16 * i)
                self.symbols.append({"name": self._string(strings, name), "value": value,
                                     "size": size, "type": info & 0xF, "shndx": shndx})

    def _string(self, table, offset):
        end = self.data.index(b"\0", table + offset)
        return self.data[table + offset:end].decode()

    def section(self, name):
        return next((s for s in self.sections if s["name"] == name), None)

    def symbol(self, name):
        return next((s["value"] for s in self.symbols if s["name"] == name), None)

    def read(self, address, size):
        for s in self.sections:
            if s["type"] == 1 and s["addr"] <= address and address + size <= s["addr"] + s["size"]:
                at = s["offset"] + address - s["addr"]
                return self.data[at:at + size]
        return None

    def word(self, address):
        return struct.unpack("<I", self.read(address, 4))[0]

    def functions(self):
        """Code symbols: address (Thumb bit cleared) -> (name, size); the first name wins."""
        found = {}
        for s in sorted(self.symbols, key=lambda s: s["name"]):
            if s["type"] == 2 and s["size"] > 0:  # STT_FUNC
                found.setdefault(s["value"] & ~1, (s["name"], s["size"]))
        return found

    def code_regions(self):
        """(start, end) of every stretch of instructions in executable sections, from the
        mapping symbols ($t code, $d data)."""
        regions = []
        for index, section in enumerate(self.sections):
            if section["type"] != 1 or not section["flags"] & 0x4:  # PROGBITS, SHF_EXECINSTR
                continue
            marks = sorted((s["value"], s["name"][:2]) for s in self.symbols
                           if s["shndx"] == index and s["name"][:2] in ("$t", "$d", "$a"))
            end = section["addr"] + section["size"]
            for i, (at, kind) in enumerate(marks):
                stop = marks[i + 1][0] if i + 1 < len(marks) else end
                if kind == "$t" and stop > at:
                    regions.append((at, stop))
        return regions

    def data_regions(self):
        """(start, bytes) of everything that is not an instruction and is loaded from flash:
        literal pools, constants and the load image of the initialised data."""
        regions = []
        for index, section in enumerate(self.sections):
            if section["type"] != 1 or not section["flags"] & 0x2 or section["size"] == 0:
                continue
            if section["name"] == ".isr_vector":
                continue
            start = section["offset"]
            if section["flags"] & 0x4:
                marks = sorted((s["value"], s["name"][:2]) for s in self.symbols
                               if s["shndx"] == index and s["name"][:2] in ("$t", "$d"))
                end = section["addr"] + section["size"]
                for i, (at, kind) in enumerate(marks):
                    stop = marks[i + 1][0] if i + 1 < len(marks) else end
                    if kind == "$d":
                        offset = start + at - section["addr"]
                        regions.append((at, self.data[offset:offset + stop - at]))
            else:
                regions.append((section["addr"], self.data[start:start + section["size"]]))
        return regions


def halfwords(elf, start, end):
    """(address, first halfword, second halfword or None) of each instruction in [start, end)."""
    code = elf.read(start, end - start)
    at = 0
    while at + 2 <= len(code):
        first, = struct.unpack_from("<H", code, at)
        if first >> 11 in (0b11101, 0b11110, 0b11111) and at + 4 <= len(code):
            second, = struct.unpack_from("<H", code, at + 2)
            yield start + at, first, second
            at += 4
        else:
            yield start + at, first, None
            at += 2


def armv6m_problem(first, second):
    """Why an instruction is not ARMv6-M, or None if it is."""
    if second is None:
        if first & 0xF500 == 0xB100:
            return "CBZ/CBNZ"
        if first & 0xFF00 == 0xBF00 and first & 0xF != 0:
            return "IT"
        return None
    if first & 0xF800 == 0xF000 and second & 0xD000 == 0xD000:
        return None  # BL
    if first & 0xFFF0 == 0xF380 and second & 0xFF00 == 0x8800:
        return None  # MSR
    if first == 0xF3EF and second & 0xF000 == 0x8000:
        return None  # MRS
    if first == 0xF3BF and second & 0xFF00 == 0x8F00 and (second >> 4) & 0xF in (4, 5, 6):
        return None  # DSB, DMB, ISB
    return "32-bit Thumb-2 instruction"


def bl_target(address, first, second):
    s = (first >> 10) & 1
    imm10 = first & 0x3FF
    j1, j2 = (second >> 13) & 1, (second >> 11) & 1
    imm11 = second & 0x7FF
    i1, i2 = 1 - (j1 ^ s), 1 - (j2 ^ s)
    offset = (s << 24) | (i1 << 23) | (i2 << 22) | (imm10 << 12) | (imm11 << 1)
    if s:
        offset -= 1 << 25
    return address + 4 + offset


def branch_target(address, first):
    """Target of a 16-bit B or B<cond>, or None for other instructions."""
    if first & 0xF800 == 0xE000:
        offset = (first & 0x7FF) << 1
        return address + 4 + (offset - 0x1000 if offset & 0x800 else offset)
    if first & 0xF000 == 0xD000 and (first >> 8) & 0xF < 0xE:
        offset = (first & 0xFF) << 1
        return address + 4 + (offset - 0x200 if offset & 0x100 else offset)
    return None


def prologue_frame(elf, start, size):
    """Bytes a function reserves on entry, read from its first instructions (PUSH, SUB SP), or
    None if it adjusts the stack in a way this reading does not follow."""
    frame = 0
    for at, first, second in halfwords(elf, start, min(start + size, start + 24)):
        if second is not None:
            break
        if first & 0xFE00 == 0xB400:  # PUSH {registers[, lr]}
            frame += 4 * (bin(first & 0xFF).count("1") + ((first >> 8) & 1))
        elif first & 0xFF80 == 0xB080:  # SUB SP, SP, #imm
            frame += 4 * (first & 0x7F)
        elif first & 0xFF87 == 0x4485 or first == 0x466D or first & 0xFF87 == 0x4685:
            return None  # ADD SP, Rm / MOV SP, Rm
    return frame


def callgraph_frames(directory):
    """Stack bytes per function from the compiler's call-graph files, and the functions with
    stack use that depends on run-time values."""
    frames, dynamic = {}, []
    node = re.compile(r'node: \{ title: "(?:[^"]*:)?([^":]+)" label: "[^"]*\\n(\d+) bytes \((\w+)\)')
    for path in sorted(pathlib.Path(directory).glob("*.ci")):
        for match in node.finditer(path.read_text()):
            name, size, kind = match.group(1), int(match.group(2)), match.group(3)
            frames[name] = max(frames.get(name, 0), size)
            if kind != "static":
                dynamic.append(f"{name} ({kind})")
    return frames, dynamic


class StackAnalysis:
    """Call graph of the image with each function's own stack use."""

    def __init__(self, elf, callgraph_dir):
        self.elf = elf
        self.functions = elf.functions()
        self.compiler_frames, self.dynamic = callgraph_frames(callgraph_dir)
        if not self.compiler_frames:
            raise SystemExit(f"no call-graph files (*.ci) in {callgraph_dir}")
        self.unknown = []
        taken_by_program, taken_by_library = self._address_taken()
        self.calls = {}
        self.frame = {}
        for start, (name, size) in self.functions.items():
            # An indirect call in the program's own code reaches what the program takes the
            # address of; one in library code what the library does.
            ours = name in self.compiler_frames
            indirect = taken_by_program if ours else taken_by_library
            callees = set()
            for at, first, second in halfwords(elf, start, start + size):
                if second is not None and first & 0xF800 == 0xF000 and second & 0xD000 == 0xD000:
                    callees.add(bl_target(at, first, second))
                elif second is None and first & 0xFF87 == 0x4780:  # BLX Rm
                    callees |= indirect
                elif second is None:
                    # BX Rm returns (Thumb-1 code pops the return address into any register).
                    target = branch_target(at, first)
                    if target is not None and not start <= target < start + size:
                        callees.add(target)  # tail call
            self.calls[start] = {c & ~1 for c in callees if c & ~1 in self.functions and
                                 (name, self.functions[c & ~1][0]) not in NEVER_CALLED}
            from_prologue = prologue_frame(elf, start, size)
            from_compiler = self.compiler_frames.get(name)
            if from_prologue is None and from_compiler is None:
                self.unknown.append(name)
            self.frame[start] = max(from_prologue or 0, from_compiler or 0)
        self.memo = {}

    def _address_taken(self):
        """Functions whose address is stored anywhere but the vector table: the possible targets
        of indirect calls, as (those stored by the program's code or by data, those stored by
        library code or by data). The program hands none of its functions to the C library."""
        thumb_addresses = {start | 1 for start in self.functions}
        starts = sorted(self.functions)
        by_program, by_library = set(), set()
        for start, data in self.elf.data_regions():
            owner = max((f for f in starts if f <= start), default=None)
            in_code = owner is not None and start < owner + self.functions[owner][1]
            library = in_code and self.functions[owner][0] not in self.compiler_frames
            for offset in range(-start % 4, len(data) - 3, 4):
                value, = struct.unpack_from("<I", data, offset)
                if value in thumb_addresses:
                    if not (in_code and library):
                        by_program.add(value & ~1)
                    if not in_code or library:
                        by_library.add(value & ~1)
        return by_program, by_library

    def worst(self, start, path=()):
        """Deepest stack from entering `start`, with the call path that reaches it."""
        if start in self.memo:
            return self.memo[start]
        if start in path:
            chain = " -> ".join(self.functions[f][0] for f in path + (start,))
            raise SystemExit(f"recursion, so no stack bound: {chain}")
        deepest, deepest_path = 0, ()
        for callee in self.calls[start]:
            depth, callee_path = self.worst(callee, path + (start,))
            if depth > deepest:
                deepest, deepest_path = depth, callee_path
        result = (self.frame[start] + deepest, (start,) + deepest_path)
        self.memo[start] = result
        return result

    def name(self, start):
        return self.functions[start][0]


def readable(names):
    """The names as source code spells them (without parameter lists), where c++filt is there."""
    tool = shutil.which("arm-none-eabi-c++filt") or shutil.which("c++filt")
    if tool is None:
        return list(names)
    result = subprocess.run([tool, "-p"], input="\n".join(names), capture_output=True, text=True,
                            check=False)
    lines = result.stdout.splitlines()
    return lines if result.returncode == 0 and len(lines) == len(names) else list(names)


def vector_handlers(elf):
    """Exception number -> handler address for every non-reserved slot of the vector table."""
    table = elf.symbol("g_pfnVectors")
    return {n: elf.word(table + 4 * n) & ~1 for n, name in enumerate(VECTORS)
            if name is not None and n > 0}


def stack_levels(elf, analysis):
    """The worst stack of each execution level: (level, bytes incl. its exception frame, path)."""
    handlers = vector_handlers(elf)
    levels = {"main program flow (reset entry)": [1],
              "tick, priority 3": [SYSTICK_EXCEPTION],
              "device interrupts, priority 0": [n for n in handlers if n > 3 and
                                                n != SYSTICK_EXCEPTION],
              "NMI and HardFault": sorted(FAULT_EXCEPTIONS)}
    result = []
    for level, exceptions in levels.items():
        worst = max((analysis.worst(handlers[n]) for n in exceptions), key=lambda w: w[0])
        frame = 0 if exceptions == [1] else EXCEPTION_FRAME
        result.append((level, worst[0] + frame, worst[1]))
    return result


def check_memory(elf, analysis):
    flash_end = elf.symbol("_flash_image_end")
    static_end = elf.symbol("_ebss")
    stack_reserve = elf.symbol("_Min_Stack_Size")
    heap_reserve = elf.symbol("_Min_Heap_Size")
    flash = flash_end - FLASH_START
    static = static_end - RAM_START
    stack = sum(level[1] for level in stack_levels(elf, analysis))
    print(f"flash: {flash} B used of {PARAMETER_PAGE - FLASH_START} B before the parameter "
          f"area ({'within' if flash <= FLASH_GOAL else 'OVER'} the {FLASH_GOAL} B goal)")
    print(f"RAM: {static} B static data + {stack} B worst-case stack = {static + stack} B "
          f"({'within' if static + stack <= RAM_GOAL else 'OVER'} the {RAM_GOAL} B goal); "
          f"reserved: {stack_reserve} B stack, {heap_reserve} B heap, of {RAM_SIZE} B")
    failures = []
    if flash_end > PARAMETER_PAGE:
        failures.append(f"the image ends at {flash_end:#x}, inside the parameter area")
    if static + heap_reserve + stack_reserve > RAM_SIZE:
        failures.append("static data, heap and stack reserve do not fit the RAM")
    return failures


def check_debuginfo(elf, _analysis):
    failures = []
    debug = [s for s in elf.sections if s["name"].startswith(".debug_")]
    names = {s["name"] for s in debug}
    for needed in (".debug_info", ".debug_line", ".debug_abbrev"):
        if needed not in names:
            failures.append(f"no {needed} section")
    for section in debug:
        if section["flags"] & 0x2:  # SHF_ALLOC: it would be loaded, and flashed
            failures.append(f"{section['name']} is loaded into memory")
    # The firmware's own functions have source lines (not only the C library's).
    tool = shutil.which("arm-none-eabi-addr2line")
    if tool is None:
        failures.append("arm-none-eabi-addr2line is not installed")
        return failures
    for name in ("main", "Reset_Handler", "SysTick_Handler"):
        address = elf.symbol(name)
        if address is None:
            failures.append(f"no symbol {name}")
            continue
        where = subprocess.run([tool, "-e", elf.path, f"{address & ~1:#x}"], capture_output=True,
                               text=True, check=False).stdout.strip()
        print(f"{name}: {where}")
        if where.startswith("??") or where.endswith(":0") or ".cpp:" not in where:
            failures.append(f"{name} at {address & ~1:#x} has no source line ({where})")
    # Types: a structure the firmware defines, with its members, in the type information.
    info = subprocess.run(["arm-none-eabi-readelf", "--debug-dump=info", elf.path],
                          capture_output=True, text=True, check=False).stdout
    if "configuration_para" not in info or "DW_TAG_member" not in info:
        failures.append("the configuration record's type is not described")
    return failures


def check_vectors(elf, _analysis):
    table = elf.section(".isr_vector")
    failures = []
    if table is None or table["addr"] != FLASH_START or table["size"] != 4 * len(VECTORS):
        return [f"the vector table must be {4 * len(VECTORS)} bytes at {FLASH_START:#x}"]
    if elf.symbol("g_pfnVectors") != FLASH_START:
        failures.append("g_pfnVectors is not the table at the start of flash")
    default = elf.symbol("Default_Handler")
    for n, name in enumerate(VECTORS):
        word = elf.word(FLASH_START + 4 * n)
        if n == 0:
            if word != elf.symbol("_estack") or word != 0x20009000:
                failures.append(f"initial stack pointer {word:#x}, not 0x20009000")
        elif name is None:
            if word != 0:
                failures.append(f"reserved slot {n} holds {word:#x}, not 0")
        elif not word & 1:
            failures.append(f"slot {n} ({name}) is not a Thumb address: {word:#x}")
        else:
            address = elf.symbol(name)
            expected = address & ~1 if address is not None else default & ~1
            if word & ~1 != expected:
                failures.append(f"slot {n} holds {word:#x}, not {name}")
            elif (word & ~1 == default & ~1) == (name in OWN_HANDLERS):
                failures.append(f"slot {n} ({name}): "
                                + ("falls to Default_Handler" if name in OWN_HANDLERS
                                   else "should fall to Default_Handler"))
    if not failures:
        print(f"vector table: {len(VECTORS)} words at {FLASH_START:#x}, every handler in place")
    return failures


def check_instructions(elf, _analysis):
    functions = elf.functions()
    starts = sorted(functions)
    failures, count = [], 0
    for start, end in elf.code_regions():
        for at, first, second in halfwords(elf, start, end):
            count += 1
            problem = armv6m_problem(first, second)
            if problem:
                owner = max((s for s in starts if s <= at), default=None)
                where = functions[owner][0] if owner is not None else "?"
                code = f"{first:04x}" + (f" {second:04x}" if second is not None else "")
                failures.append(f"{at:#x} in {where}: {code}: {problem}")
    print(f"instructions: {count} checked, {len(failures)} outside ARMv6-M")
    return failures[:20]


def check_stack(elf, analysis):
    failures = [f"stack use depends on run-time values: {d}" for d in analysis.dynamic]
    failures += [f"stack use unknown: {name}" for name in analysis.unknown]
    reserve = elf.symbol("_Min_Stack_Size")
    total = 0
    for level, depth, path in stack_levels(elf, analysis):
        total += depth
        names = readable([analysis.name(f) for f in path])
        print(f"{level}: {depth} B via {' -> '.join(names)}")
    for n, handler in sorted(vector_handlers(elf).items()):
        depth = analysis.worst(handler)[0]
        print(f"  entry {VECTORS[n]}: {depth} B")
    print(f"worst case, every level nested: {total} B of the {reserve} B reserved stack")
    if total > reserve:
        failures.append(f"worst-case stack {total} B exceeds the reserved {reserve} B")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--elf", required=True)
    parser.add_argument("--callgraph-dir", required=True)
    parser.add_argument("aspect",
                        choices=["memory", "vectors", "instructions", "stack", "debuginfo"])
    args = parser.parse_args()
    elf = Elf(args.elf)
    analysis = StackAnalysis(elf, args.callgraph_dir) if args.aspect in ("memory", "stack") \
        else None
    check = {"memory": check_memory, "vectors": check_vectors,
             "instructions": check_instructions, "stack": check_stack,
             "debuginfo": check_debuginfo}[args.aspect]
    failures = check(elf, analysis)
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
