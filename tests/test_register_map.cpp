// The emulated chip's register map against the vendor's register description (Emu/svd): every
// register a model answers must be in the file at that address, read its reset value after a
// reset, and keep exactly the file's read-write bits when all ones and then all zeros are written
// through the chip's bus. Where the file is known to be wrong for this part, the lists below say
// so and give the chip's value instead; where a register is not a plain store (flags, keys,
// control bits the hardware clears), the behaviour list says what the probe must see.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "emu/memory_map.h"
#include "emu/soc.h"
#include "svd_description.h"

namespace {

using namespace std::chrono_literals;

// The blocks the emulated chip models, by the file's names, with their windows.
struct Block {
  const char* name;
  uint32_t base;
};
constexpr Block kBlocks[] = {
    {"RCC", 0x40021000},   {"PWR", 0x40007000},    {"FLASH", 0x40022000},  {"GPIOA", 0x50000000},
    {"GPIOB", 0x50000400}, {"GPIOC", 0x50000800},  {"GPIOD", 0x50000C00},  {"GPIOF", 0x50001400},
    {"TIM3", 0x40000400},  {"TIM6", 0x40001000},   {"TIM7", 0x40001400},   {"ADC", 0x40012400},
    {"DMA", 0x40020000},   {"DMAMUX", 0x40020800}, {"USART1", 0x40013800}, {"IWDG", 0x40003000},
};
constexpr uint32_t kWindow = 0x400;

// --- where the file is wrong for the STM32G070 ---------------------------------------------

// The file describes the whole G0 family: these fields belong to parts with more blocks (a
// second DMA, port E, TIM4, USART5/6, USB, SPI3, I2C3, a second flash bank, a second clock
// output, more clock choices). On this part their bits are reserved: they read 0, keep nothing.
struct FieldName {
  const char* block;
  const char* reg;
  const char* field;
};
constexpr FieldName kNotOnThisPart[] = {
    {"RCC", "IOPRSTR", "GPIOERST"},
    {"RCC", "IOPENR", "GPIOEEN"},
    {"RCC", "IOPSMENR", "GPIOESMEN"},
    {"RCC", "AHBRSTR", "DMA2RST"},
    {"RCC", "AHBENR", "DMA2EN"},
    {"RCC", "AHBSMENR", "DMA2SMEN"},
    {"RCC", "APBRSTR1", "TIM4RST"},
    {"RCC", "APBRSTR1", "USART5RST"},
    {"RCC", "APBRSTR1", "USART6RST"},
    {"RCC", "APBRSTR1", "USBRST"},
    {"RCC", "APBRSTR1", "SPI3RST"},
    {"RCC", "APBRSTR1", "I2C3RST"},
    {"RCC", "APBENR1", "TIM4EN"},
    {"RCC", "APBENR1", "USART5EN"},
    {"RCC", "APBENR1", "USART6EN"},
    {"RCC", "APBENR1", "USBEN"},
    {"RCC", "APBENR1", "SPI3EN"},
    {"RCC", "APBENR1", "I2C3EN"},
    {"RCC", "APBSMENR1", "TIM4SMEN"},
    {"RCC", "APBSMENR1", "USART5SMEN"},
    {"RCC", "APBSMENR1", "USART6SMEN"},
    {"RCC", "APBSMENR1", "USBSMEN"},
    {"RCC", "APBSMENR1", "SPI3SMEN"},
    {"RCC", "APBSMENR1", "I2C3SMEN"},
    {"RCC", "CFGR", "MCO2PRE"},
    {"RCC", "CFGR", "MCO2SEL"},
    {"RCC", "CCIPR", "USART3SEL"},
    {"RCC", "CCIPR", "TIM1SEL"},
    {"RCC", "CCIPR", "TIM15SEL"},
    {"FLASH", "CR", "BKER"},
    {"FLASH", "CR", "MER2"},
    {"FLASH", "SR", "BSY2"},
    // TIM3 is described as a copy of TIM2, a 32-bit timer; TIM3 counts 16 bits.
    {"TIM3", "CNT", "CNT_H"},
    {"TIM3", "ARR", "ARR_H"},
    {"TIM3", "CCR1", "CCR1_H"},
    {"TIM3", "CCR2", "CCR2_H"},
    {"TIM3", "CCR3", "CCR3_H"},
    {"TIM3", "CCR4", "CCR4_H"},
};

// Registers whose writable bits the file gets wrong: flags the hardware sets marked read-write,
// and fields of the wrong width.
struct WritableFix {
  uint32_t address;
  uint32_t writable;
  const char* why;
};
const WritableFix kWritableFixes[] = {
    {0x40021000, 0x010D3B00, "RCC_CR: HSIRDY, HSERDY and PLLRDY are set by the hardware"},
    {0x40021008, 0x77007F07, "RCC_CFGR: MCOPRE is [30:28] and writable, MCOSEL is [26:24]"},
    {0x4002100C, 0xFF3F7F73, "RCC_PLLCFGR: PLLN is 7 bits [14:8]"},
    {0x40022010, 0,
     "FLASH_SR: EOP and the errors clear by writing 1; the busy flags are read-only"},
    {0x40022018, 0x01000000, "FLASH_ECCR: ECCC and ECCD clear by writing 1"},
    {0x40012400, 0, "ADC_ISR: every flag clears by writing 1"},
    {0x40000410, 0, "TIM3_SR: the flags clear by writing 0, a 1 keeps them"},
    {0x40001010, 0, "TIM6_SR: UIF clears by writing 0, a 1 keeps it"},
    {0x40001410, 0, "TIM7_SR: UIF clears by writing 0, a 1 keeps it"},
    {0x40001024, 0xFFFF, "TIM6_CNT: UIFCPY is a read-only copy of UIF"},
    {0x40001424, 0xFFFF, "TIM7_CNT: UIFCPY is a read-only copy of UIF"},
    {0x40020800, 0x1FFF033F, "DMAMUX_C0CR: DMAREQ_ID is 6 bits [5:0]"},
    {0x40020804, 0x1FFF033F, "DMAMUX_C1CR: DMAREQ_ID is 6 bits [5:0]"},
    {0x40020808, 0x1FFF033F, "DMAMUX_C2CR: DMAREQ_ID is 6 bits [5:0]"},
    {0x4002080C, 0x1FFF033F, "DMAMUX_C3CR: DMAREQ_ID is 6 bits [5:0]"},
    {0x40020810, 0x1FFF033F, "DMAMUX_C4CR: DMAREQ_ID is 6 bits [5:0]"},
    {0x40020814, 0x1FFF033F, "DMAMUX_C5CR: DMAREQ_ID is 6 bits [5:0]"},
    {0x40020818, 0x1FFF033F, "DMAMUX_C6CR: DMAREQ_ID is 6 bits [5:0]"},
};

// Reset values the file gets wrong. `mask` limits the check to the bits the chip fixes.
struct ResetFix {
  uint32_t address;
  uint32_t value;
  uint32_t mask;
  const char* why;
};
constexpr ResetFix kResetFixes[] = {
    {0x40021000, 0x00000500, ~0U, "RCC_CR: HSI16 on and ready"},
    {0x40021004, 0x00004000, 0x7F00,
     "RCC_ICSCR: HSITRIM resets to 64; HSICAL is the factory's calibration"},
};

// Registers whose reset value in the file sets bits of no field (once the fields of other parts
// are gone); reserved bits read 0, so the check clears them. FLASH_ACR's bit 10, also of no
// field, does read 1 after reset and is not listed.
constexpr uint32_t kResetSetsReservedBits[] = {
    0x40021000,  // RCC_CR: 0x63
    0x40021004,  // RCC_ICSCR: bit 28
    0x40021044,  // RCC_IOPSMENR: port E
    0x40021048,  // RCC_AHBSMENR: DMA2 and bits 16 and 18
    0x4002104C,  // RCC_APBSMENR1: all ones but bits 3 and 6
    0x40022020,  // FLASH_OPTR, WRP1AR, WRP1BR: 0xF0000000, a placeholder for option bytes
    0x4002202C, 0x40022030,
};

// Bits whose value after reset is not a constant of the part (not a fault of the file).
struct ResetDepends {
  uint32_t address;
  uint32_t mask;
  const char* why;
};
constexpr ResetDepends kResetDepends[] = {
    {0x40021060, 0xFE000000, "RCC_CSR: the reset flags tell what reset the chip"},
    {0x40007014, 1U << 7, "PWR_SR2: FLASH_RDY is set once the flash is ready"},
    {0x40022000, 1U << 16, "FLASH_ACR: EMPTY tells whether the main flash's first word is erased"},
    {0x40022020, ~0U, "FLASH_OPTR: loaded from the option bytes"},
    {0x50000010, 0xFFFF, "GPIOA_IDR: the pins' levels"},
    {0x50000410, 0xFFFF, "GPIOB_IDR: the pins' levels"},
    {0x50000810, 0xFFFF, "GPIOC_IDR: the pins' levels"},
    {0x50000C10, 0xFFFF, "GPIOD_IDR: the pins' levels"},
    {0x50001410, 0xFFFF, "GPIOF_IDR: the pins' levels"},
};

// The file gives the core 4 priority bits; the Cortex-M0+ of this part has 2.
constexpr unsigned kFilePriorityBits = 4, kPriorityBits = 2;

// --- registers that are not plain stores --------------------------------------------------

// What the probe must read in `mask` after writing all ones and after writing all zeros.
struct Behaviour {
  uint32_t address;
  uint32_t mask;
  uint32_t after_ones;
  uint32_t after_zeros;
  const char* why;
};
constexpr Behaviour kBehaviours[] = {
    {0x40021000, 1U << 8, 1U << 8, 1U << 8, "RCC_CR: HSION stays on while HSI16 clocks the core"},
    {0x40021060, 1U << 23, 0, 0, "RCC_CSR: RMVF clears the reset flags and reads 0"},
    {0x40022014, 1U << 30, 1U << 30, 1U << 30,
     "FLASH_CR: OPTLOCK is set by software and cleared only by the option keys"},
    {0x40022014, (1U << 27) | (1U << 17), 0, 0,
     "FLASH_CR: OBL_LAUNCH and OPTSTRT need OPTLOCK clear"},
    {0x40022014, 1U << 16, 0, 0,
     "FLASH_CR: STRT starts an erase and reads 1 only while one runs (with PG and MER1 also "
     "set, none starts)"},
    {0x5000001C, 1U << 16, 0, 0, "GPIOA_LCKR: LCKK reads 1 only after the lock key sequence"},
    {0x5000041C, 1U << 16, 0, 0, "GPIOB_LCKR: LCKK reads 1 only after the lock key sequence"},
    {0x5000081C, 1U << 16, 0, 0, "GPIOC_LCKR: LCKK reads 1 only after the lock key sequence"},
    {0x50000C1C, 1U << 16, 0, 0, "GPIOD_LCKR: LCKK reads 1 only after the lock key sequence"},
    {0x5000141C, 1U << 16, 0, 0, "GPIOF_LCKR: LCKK reads 1 only after the lock key sequence"},
    {0x40013828, 0x1FF, 0, 0,
     "USART1_TDR: a write sends the byte; with the transmitter off it is dropped"},
    {0x40012408, 0x80000017, 0, 0,
     "ADC_CR: ADCAL, ADSTP, ADSTART, ADDIS and ADEN are commands the converter clears; all "
     "at once (ADEN with ADDIS, ADCAL with ADEN, before the regulator is up), none is taken"},
    {0x40022020, ~0U, 0xDFFFE1AA, 0xDFFFE1AA,
     "FLASH_OPTR: writable only with OPTLOCK clear, which the option keys would do"},
    {0x4000044C, ~0U, 0, 0,
     "TIM3_DMAR: DMA burst access is not modelled (the rule checker names any use)"},
};

// What must come before each probe write: keys, or time for a handshake to end.
struct Preparation {
  uint32_t address;
  uint32_t key_register;
  std::array<uint32_t, 2> keys;  // written in order (0: none)
  bool settle;
};
constexpr Preparation kPreparations[] = {
    {0x40022014, 0x40022008, {0x45670123, 0xCDEF89AB}, false},  // FLASH_CR: unlock
    {0x40003004, 0x40003000, {0x5555, 0}, false},               // IWDG_PR: enable access
    {0x40003008, 0x40003000, {0x5555, 0}, false},               // IWDG_RLR
    {0x40003010, 0x40003000, {0x5555, 0}, false},               // IWDG_WINR
    {0x40012428, 0, {0, 0}, true},  // ADC_CHSELR: wait for CCRDY after the last write
};

// --- the chip under probe -------------------------------------------------------------------

// A freshly reset emulated chip (erased flash, no image run) seen through its bus.
class ProbeChip {
 public:
  ProbeChip() : flash_(emu::kFlashSize, 0xFF), soc_(flash_, {}, quiet_) {}
  uint32_t read(uint32_t address) {
    uint32_t value = 0;
    EXPECT_TRUE(soc_.bus_read(address, 4, value));
    return value;
  }
  void write(uint32_t address, uint32_t value) { EXPECT_TRUE(soc_.bus_write(address, 4, value)); }
  // Whether a model has a register at `address` (its read breaks no reserved-offset rule).
  bool answers(uint32_t address) {
    const size_t before = reserved_count();
    read(address);
    return reserved_count() == before;
  }
  void enable_clocks() {
    write(0x40021034, 0x2F);        // IOPENR: ports A-D, F
    write(0x40021038, 0x1101);      // AHBENR: DMA, flash, CRC
    write(0x4002103C, 0x186E4C32);  // APBENR1
    write(0x40021040, 0x0017D801);  // APBENR2
  }
  void settle() { run_for(100us); }
  void run_for(std::chrono::microseconds d) { soc_.run_until(soc_.now() + sim::cycles(d)); }

 private:
  size_t reserved_count() const {
    size_t n = 0;
    for (const emu::RuleViolation& v : soc_.violations()) {
      n += v.rule == "reserved offset";
    }
    return n;
  }
  std::vector<uint8_t> flash_;
  sim::McuObserver quiet_;
  emu::Soc soc_;
};

bool is_rcc(uint32_t address) {
  return address >= 0x40021000 && address < 0x40021400;
}

std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

std::vector<std::string> block_names() {
  std::vector<std::string> names;
  for (const Block& b : kBlocks) {
    names.emplace_back(b.name);
  }
  return names;
}

svd::Device raw_description() {
  return svd::load(EVSE_SVD_FILE, block_names());
}

// The file with the corrections above applied.
svd::Device corrected_description() {
  svd::Device device = raw_description();
  for (const FieldName& f : kNotOnThisPart) {
    for (auto& [address, r] : device.registers) {
      if (r.block == f.block && r.name == f.reg) {
        std::erase_if(r.fields, [&](const svd::Field& x) { return x.name == f.field; });
      }
    }
  }
  for (const uint32_t address : kResetSetsReservedBits) {
    svd::Register& r = device.registers.at(address);
    r.reset &= r.described();
  }
  for (const ResetFix& fix : kResetFixes) {
    svd::Register& r = device.registers.at(fix.address);
    r.reset = (r.reset & ~fix.mask) | fix.value;
  }
  return device;
}

template <typename T, size_t N>
std::vector<const T*> entries_at(const T (&list)[N], uint32_t address) {
  std::vector<const T*> found;
  for (const T& entry : list) {
    if (entry.address == address) {
      found.push_back(&entry);
    }
  }
  return found;
}

// A fresh chip with the register's block clocked, ready for a write to it.
class RegisterProbe {
 public:
  explicit RegisterProbe(uint32_t address) : address_(address) {
    if (!is_rcc(address)) {
      chip_.enable_clocks();
    }
  }
  ProbeChip& chip() { return chip_; }
  uint32_t write_and_read(uint32_t value) {
    for (const Preparation* p : entries_at(kPreparations, address_)) {
      for (const uint32_t key : p->keys) {
        if (key != 0) {
          chip_.write(p->key_register, key);
        }
      }
      if (p->settle) {
        chip_.settle();
      }
    }
    chip_.write(address_, value);
    return chip_.read(address_);
  }

 private:
  uint32_t address_;
  ProbeChip chip_;
};

// Checks one modelled register against the corrected file; returns what differs.
std::vector<std::string> check_register(const svd::Register& r) {
  std::vector<std::string> problems;
  const std::string name = r.block + "_" + r.name + " (" + hex(r.address) + ")";
  uint32_t reset_mask = ~0U;
  for (const ResetFix* fix : entries_at(kResetFixes, r.address)) {
    reset_mask = fix->mask;
  }
  for (const ResetDepends* d : entries_at(kResetDepends, r.address)) {
    reset_mask &= ~d->mask;
  }
  if (const uint32_t v = RegisterProbe(r.address).chip().read(r.address);
      (v & reset_mask) != (r.reset & reset_mask)) {
    problems.push_back(name + ": reset " + hex(v) + ", file " + hex(r.reset));
  }
  RegisterProbe probe(r.address);
  const uint32_t ones = probe.write_and_read(~0U);
  const uint32_t zeros = probe.write_and_read(0);
  uint32_t writable = r.stored();
  for (const WritableFix* fix : entries_at(kWritableFixes, r.address)) {
    writable = fix->writable;
  }
  uint32_t special = 0;
  for (const Behaviour* b : entries_at(kBehaviours, r.address)) {
    special |= b->mask;
    if ((ones & b->mask) != b->after_ones || (zeros & b->mask) != b->after_zeros) {
      problems.push_back(name + ": " + b->why + ": all ones read " + hex(ones) + ", all zeros " +
                         hex(zeros));
    }
  }
  const uint32_t stored = ones & ~zeros & ~special;
  if (stored != (writable & ~special)) {
    problems.push_back(name + ": keeps " + hex(stored) + ", file " + hex(writable & ~special) +
                       " (all ones read " + hex(ones) + ", all zeros " + hex(zeros) + ")");
  }
  return problems;
}

}  // namespace

// Every register a model answers, in every modelled block: its address, reset value and
// writable bits against the file.
TEST(RegisterMap, EveryModelledRegisterMatchesTheDescription) {
  const svd::Device device = corrected_description();
  std::vector<std::string> problems;
  ProbeChip scan;
  scan.enable_clocks();
  int checked = 0;
  for (const Block& block : kBlocks) {
    for (uint32_t offset = 0; offset < kWindow; offset += 4) {
      const uint32_t address = block.base + offset;
      if (!scan.answers(address)) {
        continue;
      }
      const svd::Register* r = device.at(address);
      if (r == nullptr) {
        problems.push_back(std::string(block.name) + "+" + hex(offset) +
                           ": modelled, but the file has no register there");
        continue;
      }
      ++checked;
      const auto found = check_register(*r);
      problems.insert(problems.end(), found.begin(), found.end());
    }
  }
  std::printf("registers checked: %d\n", checked);
  EXPECT_GT(checked, 120);  // the blocks above have that many at least
  std::string report;
  for (const std::string& p : problems) {
    report += p + "\n";
  }
  EXPECT_TRUE(problems.empty()) << problems.size() << " differences:\n" << report;
}

// The core's priority registers keep two bits per interrupt, whatever the file says.
TEST(RegisterMap, InterruptPrioritiesKeepTheCoresTwoBits) {
  EXPECT_EQ(raw_description().nvic_priority_bits, kFilePriorityBits);
  constexpr uint32_t kByte = ((1U << kPriorityBits) - 1U) << (8 - kPriorityBits);
  constexpr uint32_t kIpr0 = 0xE000E400;
  for (uint32_t ipr = kIpr0; ipr < kIpr0 + 32; ipr += 4) {
    ProbeChip chip;
    chip.write(ipr, ~0U);
    EXPECT_EQ(chip.read(ipr), kByte * 0x01010101U) << hex(ipr);
  }
}

// Each correction of the file must still correct something: a list entry the file no longer
// needs (a newer file) is removed, not kept.
TEST(RegisterMap, EveryCorrectionStillDiffersFromTheFile) {
  const svd::Device raw = raw_description();
  for (const FieldName& f : kNotOnThisPart) {
    const svd::Register* r = raw.find(f.block, f.reg);
    ASSERT_NE(r, nullptr) << f.block << "_" << f.reg;
    EXPECT_NE(r->field(f.field), nullptr) << f.block << "_" << f.reg << "." << f.field;
  }
  // (at() throws for an address the file lacks, which fails the test.)
  for (const WritableFix& fix : kWritableFixes) {
    EXPECT_NE(raw.registers.at(fix.address).stored(), fix.writable) << fix.why;
  }
  for (const ResetFix& fix : kResetFixes) {
    EXPECT_NE(raw.registers.at(fix.address).reset & fix.mask, fix.value) << fix.why;
  }
  const svd::Device corrected = corrected_description();
  for (const uint32_t address : kResetSetsReservedBits) {
    EXPECT_NE(raw.registers.at(address).reset, corrected.registers.at(address).reset)
        << hex(address);
  }
}

// The lock key sequence of a port: LCKK written 1, 0, 1 with the same pins, then LCKR read.
// Only the whole sequence locks; the locked pins then keep their configuration until reset.
TEST(RegisterMap, PortLockNeedsTheWholeKeySequence) {
  constexpr uint32_t kModer = 0x50000400, kLckr = 0x5000041C, kKey = 1U << 16, kPins = 0x0003;
  struct Case {
    const char* name;
    std::vector<uint32_t> writes;
    bool read_after;
    bool locks;
  };
  const Case cases[] = {
      {"whole sequence", {kKey | kPins, kPins, kKey | kPins}, true, true},
      {"without the read", {kKey | kPins, kPins, kKey | kPins}, false, false},
      {"pins changed on the way", {kKey | kPins, kPins, kKey | 0x0007}, true, false},
      {"key written 1, 1, 1", {kKey | kPins, kKey | kPins, kKey | kPins}, true, false},
      {"restarted after a wrong step",
       {kKey | kPins, kKey | kPins, kPins, kKey | kPins},
       true,
       true},
  };
  for (const Case& c : cases) {
    ProbeChip chip;
    chip.enable_clocks();
    for (const uint32_t w : c.writes) {
      chip.write(kLckr, w);
    }
    const uint32_t lckr = c.read_after ? chip.read(kLckr) : 0;
    const uint32_t moder_before = chip.read(kModer);
    chip.write(kModer, 0);
    const uint32_t moder = chip.read(kModer);
    if (c.locks) {
      EXPECT_EQ(chip.read(kLckr), kKey | kPins) << c.name;
      EXPECT_EQ(moder & 0xF, moder_before & 0xF) << c.name << ": locked pins 0 and 1 changed";
      EXPECT_EQ(moder & ~0xFU, 0U) << c.name << ": the other pins are free";
      chip.write(kLckr, 0);  // nothing unlocks but a reset
      EXPECT_EQ(chip.read(kLckr), kKey | kPins) << c.name;
    } else {
      EXPECT_EQ(lckr & kKey, 0U) << c.name;
      EXPECT_EQ(moder, 0U) << c.name << ": nothing is locked";
    }
  }
}

// STRT reads 1 while the erase it started runs, and 0 once it has ended.
TEST(RegisterMap, FlashStartBitReadsOneDuringAnErase) {
  constexpr uint32_t kKeyr = 0x40022008, kCr = 0x40022014, kSr = 0x40022010;
  constexpr uint32_t kPer = 1U << 1, kStrt = 1U << 16, kBsy1 = 1U << 16;
  ProbeChip chip;
  chip.enable_clocks();
  chip.write(kKeyr, 0x45670123);
  chip.write(kKeyr, 0xCDEF89AB);
  chip.write(kCr, kPer | (63U << 3));
  chip.write(kCr, kPer | (63U << 3) | kStrt);
  EXPECT_EQ(chip.read(kCr) & kStrt, kStrt);
  EXPECT_EQ(chip.read(kSr) & kBsy1, kBsy1);
  chip.run_for(41ms);
  EXPECT_EQ(chip.read(kCr) & kStrt, 0U);
  EXPECT_EQ(chip.read(kSr) & kBsy1, 0U);
}
