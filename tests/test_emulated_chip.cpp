// The shipped image on the emulated chip: it boots to its banner on an erased and on a valid
// parameter page without breaking a register rule, and the rule checker catches each rule when
// it is broken on purpose. The clock tree, the converter and the clock gates against the part's
// behaviour on a core that only spins, and an image edited to put the serial pins on the wrong
// alternate function.
#include <elf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "emu/soc.h"
#include "parameter_area.h"

namespace {

using sim::Cycles;
using sim::Instant;

class SerialAndFlash final : public sim::McuObserver {
 public:
  void serial_sent(uint8_t byte, Instant start) override {
    text.push_back(static_cast<char>(byte));
    last_start = start;
  }
  void flash_erased(uint32_t page, Instant) override { erased.push_back(page); }
  void flash_programmed(uint32_t, uint64_t, Instant) override { ++double_words; }
  std::string text;
  Instant last_start{};
  std::vector<uint32_t> erased;
  int double_words = 0;
};

std::vector<uint8_t> image() {
  return emu::Soc::flash_from_elf(EVSE_CHIP_IMAGE);
}

std::string describe(const std::vector<emu::RuleViolation>& violations) {
  std::string text;
  for (const auto& v : violations) {
    text += v.block + " " + v.register_ + ": " + v.rule + "\n";
  }
  return text;
}

struct Boot {
  std::vector<uint8_t> flash_after;
  SerialAndFlash seen;
  double banner_done_ms = 0;
};

Boot boot(std::vector<uint8_t> flash) {
  Boot result;
  emu::Soc soc(flash, {}, result.seen);
  soc.set_powered(true);
  soc.run_until(Instant{sim::cycles(std::chrono::milliseconds{200})});
  EXPECT_EQ(result.seen.text, "device ON\r\n");
  EXPECT_TRUE(soc.violations().empty()) << describe(soc.violations());
  EXPECT_GT(soc.exceptions_taken(), 100U);  // the tick, the timers, the serial port
  // The banner is complete one character (10 bits at 9600 baud) after its last start bit.
  result.banner_done_ms = sim::seconds(result.seen.last_start + Cycles{10 * 5000}) * 1000.0;
  result.flash_after.assign(soc.flash().begin(), soc.flash().end());
  return result;
}

TEST(EmulatedChip, BootsOnAnErasedPageStoringTheDefaultsThenOnTheStoredPage) {
  const Boot first = boot(image());
  // With nothing valid to keep, page 63 is erased and takes the record in its first slot, in six
  // double words (the 40-byte record, its sequence number and its check sum).
  EXPECT_EQ(first.seen.erased, std::vector<uint32_t>{63});
  EXPECT_EQ(first.seen.double_words, 6);
  const auto area =
      std::span<const uint8_t>(first.flash_after)
          .subspan(sim::ParameterArea::kStart - 0x08000000U, sim::ParameterArea::kSize);
  const auto stored = sim::ParameterArea::newest(area);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->address, sim::ParameterArea::kLegacyStart);
  EXPECT_EQ(stored->record[38], 0x66);
  EXPECT_EQ(stored->record[39], 0xAA);

  const Boot second = boot(first.flash_after);
  EXPECT_TRUE(second.seen.erased.empty());
  EXPECT_EQ(second.seen.double_words, 0);
  EXPECT_LT(second.banner_done_ms, first.banner_done_ms);
  std::printf("banner complete: erased page %.3f ms, valid page %.3f ms\n", first.banner_done_ms,
              second.banner_done_ms);
}

// Each rule broken on purpose, by writes and reads as the core would make them.
struct Access {
  bool write;
  uint32_t address;
  uint32_t value;
};
struct RuleCase {
  const char* name;
  std::vector<Access> setup;
  Access offending;
  const char* block;
  const char* reg;
};

constexpr uint32_t kRcc = 0x40021000, kAdc = 0x40012400, kUsart = 0x40013800, kFlash = 0x40022000,
                   kGpioA = 0x50000000, kDma = 0x40020000, kIwdg = 0x40003000;
constexpr uint32_t kApbEnr2 = kRcc + 0x40, kIopEnr = kRcc + 0x34;

TEST(EmulatedChip, RuleCheckerNamesEachBrokenRule) {
  const std::vector<RuleCase> cases = {
      {"GPIO read without its clock", {}, {false, kGpioA + 0x10, 0}, "GPIOA", "0x010"},
      {"GPIO write without its clock", {}, {true, kGpioA + 0x18, 1}, "GPIOA", "0x018"},
      {"reserved offset", {{true, kIopEnr, 1}}, {false, kGpioA + 0x30, 0}, "GPIOA", "0x030"},
      {"CHSELR before CCRDY after a mode change",
       {{true, kApbEnr2, 1U << 20}, {true, kAdc + 0x0C, 1U << 21}},
       {true, kAdc + 0x28, 0xFFFFFF10U},
       "ADC",
       "CHSELR"},
      {"ADEN before the regulator's start-up",
       {{true, kApbEnr2, 1U << 20}, {true, kAdc + 0x08, 1U << 28}},
       {true, kAdc + 0x08, (1U << 28) | 1U},
       "ADC",
       "CR"},
      {"BRR while the USART is enabled",
       {{true, kApbEnr2, 1U << 14}, {true, kUsart + 0x0C, 5000}, {true, kUsart, 0x0D}},
       {true, kUsart + 0x0C, 1667},
       "USART1",
       "BRR"},
      {"PLL settings while the PLL runs",
       {{true, kRcc + 0x0C, 0x30020802U}, {true, kRcc, 0x01000100U}},
       {true, kRcc + 0x0C, 0x30020C02U},
       "RCC",
       "PLLCFGR"},
      {"flash control while busy",
       {{true, kFlash + 0x08, 0x45670123U},
        {true, kFlash + 0x08, 0xCDEF89ABU},
        {true, kFlash + 0x14, (1U << 1) | (63U << 3) | (1U << 16)}},
       {true, kFlash + 0x14, 0},
       "FLASH",
       "CR"},
      {"wrong flash key", {}, {true, kFlash + 0x08, 0x12345678U}, "FLASH", "KEYR"},
      {"DMA channel reconfigured while enabled",
       {{true, kRcc + 0x38, 0x101}, {true, kDma + 0x0C, 1}, {true, kDma + 0x08, 1}},
       {true, kDma + 0x08, 0x81},
       "DMA1",
       "CCR1"},
      {"watchdog reload without the unlock key", {}, {true, kIwdg + 0x08, 100}, "IWDG", "RLR"},
      {"read-only register written",
       {{true, kIopEnr, 1}},
       {true, kGpioA + 0x10, 1},
       "GPIOA",
       "IDR"},
      // What the models keep but do not carry out.
      {"peripheral held in reset", {}, {true, kRcc + 0x2C, 1U << 1}, "RCC", "APBRSTR1"},
      {"option bytes unlocked", {}, {true, kFlash + 0x0C, 0x08192A3BU}, "FLASH", "OPTKEYR"},
      {"DMA request generator switched on",
       {{true, kRcc + 0x38, 1}},
       {true, kDma + 0x900, 1U << 16},
       "DMAMUX",
       "RG0CR"},
      {"timer DMA burst access",
       {{true, kRcc + 0x3C, 1U << 1}},
       {false, 0x4000044C, 0},
       "TIM3",
       "DMAR"},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::McuObserver quiet;
    emu::Soc soc({}, {}, quiet);
    soc.set_powered(true);
    for (const Access& a : c.setup) {
      uint32_t ignored = 0;
      a.write ? soc.bus_write(a.address, 4, a.value) : soc.bus_read(a.address, 4, ignored);
    }
    ASSERT_TRUE(soc.violations().empty()) << describe(soc.violations());
    uint32_t value = 0;
    c.offending.write ? soc.bus_write(c.offending.address, 4, c.offending.value)
                      : soc.bus_read(c.offending.address, 4, value);
    ASSERT_EQ(soc.violations().size(), 1U) << describe(soc.violations());
    EXPECT_EQ(soc.violations()[0].block, c.block);
    EXPECT_EQ(soc.violations()[0].register_, c.reg);
  }
}

// A core that only spins (a vector table and `b .`), so that time passes for the models.
std::vector<uint8_t> spinning_flash() {
  std::vector<uint8_t> flash(16, 0xFF);
  const uint32_t sp = 0x20001000U, reset = 0x08000009U;
  std::memcpy(flash.data(), &sp, 4);
  std::memcpy(flash.data() + 4, &reset, 4);
  flash[8] = 0xFE;  // b .
  flash[9] = 0xE7;
  return flash;
}

uint32_t read(emu::Soc& soc, uint32_t address) {
  uint32_t value = 0;
  soc.bus_read(address, 4, value);
  return value;
}

void run_for(emu::Soc& soc, std::chrono::microseconds d) {
  soc.run_until(soc.now() + sim::cycles(d));
}

constexpr uint32_t kRccCr = kRcc, kRccCfgr = kRcc + 0x08, kRccPllcfgr = kRcc + 0x0C;
constexpr uint32_t kPllOn = 1U << 24, kPllReady = 1U << 25;
// HSI16 / 1 x 8 / 2: 64 MHz with the R output on (PLLREN, bit 28).
constexpr uint32_t kPll64MHz = 0x30020802U;

// The clock switch takes a few cycles of both clocks: SWS reads the old clock right after SW is
// written and the new one once the switch is done.
TEST(ClockTree, SwsFollowsSwOnlyOnceTheSwitchIsDone) {
  sim::McuObserver quiet;
  emu::Soc soc(spinning_flash(), {}, quiet);
  soc.set_powered(true);
  soc.bus_write(kFlash, 4, 0x602);  // two wait states for 64 MHz
  soc.bus_write(kRccPllcfgr, 4, kPll64MHz);
  soc.bus_write(kRccCr, 4, 0x100 | kPllOn);
  run_for(soc, std::chrono::microseconds{100});
  ASSERT_NE(read(soc, kRccCr) & kPllReady, 0U);
  soc.bus_write(kRccCfgr, 4, 2);
  EXPECT_EQ((read(soc, kRccCfgr) >> 3) & 7U, 0U) << "still on HSI16 right after the write";
  run_for(soc, std::chrono::microseconds{1});
  EXPECT_EQ((read(soc, kRccCfgr) >> 3) & 7U, 2U);
  EXPECT_TRUE(soc.violations().empty()) << describe(soc.violations());
}

// A PLL outside its limits does not lock, and one whose R output is off cannot clock the system:
// neither gives 64 MHz for nothing.
TEST(ClockTree, APllOutsideItsLimitsOrWithoutItsROutputGivesNoSystemClock) {
  struct Case {
    const char* name;
    uint32_t pllcfgr;
    bool locks;
    const char* reg;
  };
  const Case cases[] = {
      {"PLLN 87", 0x30025702U, false, "PLLCFGR"},
      {"VCO 80 MHz (N 10, M 2)", 0x30020A12U, false, "PLLCFGR"},
      {"R output 128 MHz (N 16, R 2)", 0x30021002U, false, "PLLCFGR"},
      {"PLLREN clear", kPll64MHz & ~(1U << 28), true, "CFGR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::McuObserver quiet;
    emu::Soc soc(spinning_flash(), {}, quiet);
    soc.set_powered(true);
    soc.bus_write(kFlash, 4, 0x602);
    soc.bus_write(kRccPllcfgr, 4, c.pllcfgr);
    soc.bus_write(kRccCr, 4, 0x100 | kPllOn);
    run_for(soc, std::chrono::microseconds{100});
    EXPECT_EQ((read(soc, kRccCr) & kPllReady) != 0U, c.locks);
    soc.bus_write(kRccCfgr, 4, 2);
    run_for(soc, std::chrono::microseconds{100});
    EXPECT_EQ((read(soc, kRccCfgr) >> 3) & 7U, 0U) << "the system stays on HSI16";
    ASSERT_FALSE(soc.violations().empty());
    EXPECT_EQ(soc.violations()[0].block, "RCC");
    EXPECT_EQ(soc.violations()[0].register_, c.reg);
  }
}

// CCRDY is set by the converter and cleared only by software: a flag left set reads "taken" at
// once, as on the chip, so a driver that does not clear it before a change would not wait.
TEST(Converter, CcrdyIsClearedBySoftwareNotByANewConfiguration) {
  constexpr uint32_t kCcrdy = 1U << 13;
  sim::McuObserver quiet;
  emu::Soc soc(spinning_flash(), {}, quiet);
  soc.set_powered(true);
  soc.bus_write(kApbEnr2, 4, 1U << 20);
  soc.bus_write(kAdc + 0x28, 4, 1U);  // CHSELR: channel 0
  run_for(soc, std::chrono::microseconds{10});
  ASSERT_NE(read(soc, kAdc) & kCcrdy, 0U);
  soc.bus_write(kAdc + 0x28, 4, 3U);  // a new selection, CCRDY not cleared first
  EXPECT_NE(read(soc, kAdc) & kCcrdy, 0U) << "the model must not clear it";
  run_for(soc, std::chrono::microseconds{10});
  soc.bus_write(kAdc, 4, kCcrdy);  // software clears it
  EXPECT_EQ(read(soc, kAdc) & kCcrdy, 0U);
  EXPECT_TRUE(soc.violations().empty()) << describe(soc.violations());
}

// The converter's DMA requests, with conversions back to back (CONT) into a channel of two
// transfers: one-shot (DMACFG clear) stops asking at the channel's last transfer, so the next
// conversions overrun; circular goes on without one. An overrun that kept the old data (OVRMOD
// clear) blocks the requests until software clears OVR.
TEST(Converter, OneShotDmaEndsItsRequestsAndAnOverrunBlocksThem) {
  constexpr uint32_t kAhbEnr = kRcc + 0x38, kDmaMux = 0x40020800U;
  constexpr uint32_t kCcr1 = kDma + 0x08, kCndtr1 = kDma + 0x0C, kCpar1 = kDma + 0x10,
                     kCmar1 = kDma + 0x14;
  constexpr uint32_t kOvr = 1U << 4, kTcif1 = 1U << 1;
  constexpr uint32_t kCont = 1U << 13, kDmaen = 1U, kDmacfg = 2U, kOvrmod = 1U << 12;
  constexpr uint32_t kWordsToMemory = 0xA80U, kCirc = 1U << 5;  // 32-bit both sides, MINC
  struct Case {
    const char* name;
    uint32_t cfgr1;
    uint32_t ccr;
    bool channel_late;  // the channel is enabled only after an overrun
    bool overrun;
    bool transferred;
  };
  const Case cases[] = {
      {"one-shot", kCont | kDmaen | kOvrmod, kWordsToMemory, false, true, true},
      {"circular", kCont | kDmaen | kDmacfg | kOvrmod, kWordsToMemory | kCirc, false, false, true},
      {"overrun kept the old data", kCont | kDmaen | kDmacfg, kWordsToMemory | kCirc, true, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::McuObserver quiet;
    emu::Soc soc(spinning_flash(), {}, quiet);
    soc.set_powered(true);
    soc.bus_write(kAhbEnr, 4, 0x101);
    soc.bus_write(kApbEnr2, 4, 1U << 20);
    soc.bus_write(kDmaMux, 4, 5);  // the converter's request to channel 1
    soc.bus_write(kCpar1, 4, kAdc + 0x40);
    soc.bus_write(kCmar1, 4, 0x20000100U);
    soc.bus_write(kCndtr1, 4, 2);
    if (!c.channel_late) {
      soc.bus_write(kCcr1, 4, c.ccr | 1U);
    }
    soc.bus_write(kAdc + 0x08, 4, 1U << 28);  // the regulator
    run_for(soc, std::chrono::microseconds{30});
    soc.bus_write(kAdc + 0x0C, 4, c.cfgr1);
    soc.bus_write(kAdc + 0x28, 4, 1U);  // channel 0
    run_for(soc, std::chrono::microseconds{10});
    soc.bus_write(kAdc + 0x08, 4, (1U << 28) | 1U);
    run_for(soc, std::chrono::microseconds{10});
    soc.bus_write(kAdc + 0x08, 4, (1U << 28) | 1U | 4U);  // ADSTART
    run_for(soc, std::chrono::microseconds{100});
    if (c.channel_late) {
      ASSERT_NE(read(soc, kAdc) & kOvr, 0U);
      soc.bus_write(kCcr1, 4, c.ccr | 1U);
      run_for(soc, std::chrono::microseconds{100});
    }
    EXPECT_EQ((read(soc, kAdc) & kOvr) != 0U, c.overrun);
    EXPECT_EQ((read(soc, kDma) & kTcif1) != 0U, c.transferred);
    if (c.channel_late) {
      soc.bus_write(kAdc, 4, kOvr);  // software clears it: the requests come again
      run_for(soc, std::chrono::microseconds{100});
      EXPECT_NE(read(soc, kDma) & kTcif1, 0U);
    }
    if (!(c.cfgr1 & kDmacfg)) {
      // A channel armed again gets nothing from a one-shot converter until its next start.
      soc.bus_write(kCcr1, 4, c.ccr);
      soc.bus_write(kDma + 0x04, 4, 0xFU);  // IFCR
      soc.bus_write(kAdc, 4, kOvr);
      soc.bus_write(kCndtr1, 4, 2);
      soc.bus_write(kCcr1, 4, c.ccr | 1U);
      run_for(soc, std::chrono::microseconds{100});
      EXPECT_EQ(read(soc, kDma) & kTcif1, 0U);
      EXPECT_EQ(read(soc, kCndtr1), 2U);
    }
    EXPECT_TRUE(soc.violations().empty()) << describe(soc.violations());
  }
}

// A timer whose clock is gated off stands still where it is, counter and prescaler: no update
// event, no interrupt pending, and with its clock back it goes on from there (its overdue update
// does not fall at once).
TEST(ClockGates, AGatedTimerStandsStillAndResumesWhereItStood) {
  constexpr uint32_t kTim6 = 0x40001000U, kApbEnr1 = kRcc + 0x3C;
  sim::McuObserver quiet;
  emu::Soc soc(spinning_flash(), {}, quiet);
  soc.set_powered(true);
  soc.bus_write(kApbEnr1, 4, 1U << 4);
  soc.bus_write(kTim6 + 0x28, 4, 15);   // PSC: 1 MHz counts from 16 MHz
  soc.bus_write(kTim6 + 0x2C, 4, 999);  // ARR: an update every 1 ms
  soc.bus_write(kTim6 + 0x14, 4, 1);    // UG: the prescaler takes its value
  soc.bus_write(kTim6 + 0x10, 4, 0);    // SR cleared
  soc.bus_write(kTim6, 4, 1);           // CEN
  run_for(soc, std::chrono::microseconds{400});
  const uint32_t before = read(soc, kTim6 + 0x24);
  EXPECT_NEAR(before, 400.0, 2.0);
  soc.bus_write(kApbEnr1, 4, 0);  // the clock is gated off
  run_for(soc, std::chrono::microseconds{5000});
  soc.bus_write(kApbEnr1, 4, 1U << 4);
  EXPECT_EQ(read(soc, kTim6 + 0x24), before) << "the counter stood still";
  run_for(soc, std::chrono::microseconds{10});
  EXPECT_EQ(read(soc, kTim6 + 0x10) & 1U, 0U) << "no update while the clock was off, nor at once";
  run_for(soc, std::chrono::microseconds{598});
  EXPECT_NE(read(soc, kTim6 + 0x10) & 1U, 0U) << "the update one period after the start";
  EXPECT_TRUE(soc.violations().empty()) << describe(soc.violations());
}

// The symbols of the chip image (functions and variables) with their addresses.
std::map<std::string, Elf32_Sym> image_symbols() {
  std::ifstream in(EVSE_CHIP_IMAGE, std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  Elf32_Ehdr header{};
  std::memcpy(&header, file.data(), sizeof header);
  std::map<std::string, Elf32_Sym> symbols;
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    Elf32_Shdr section{};
    std::memcpy(&section, file.data() + header.e_shoff + size_t{i} * header.e_shentsize,
                sizeof section);
    if (section.sh_type != SHT_SYMTAB) {
      continue;
    }
    Elf32_Shdr strings{};
    std::memcpy(&strings,
                file.data() + header.e_shoff + size_t{section.sh_link} * header.e_shentsize,
                sizeof strings);
    for (size_t at = section.sh_offset;
         at + sizeof(Elf32_Sym) <= section.sh_offset + section.sh_size; at += sizeof(Elf32_Sym)) {
      Elf32_Sym symbol{};
      std::memcpy(&symbol, file.data() + at, sizeof symbol);
      if (symbol.st_name != 0) {
        symbols.emplace(
            reinterpret_cast<const char*>(file.data() + strings.sh_offset + symbol.st_name),
            symbol);
      }
    }
  }
  return symbols;
}

// The image with USART1's pins put on alternate function 0. The serial port's set-up fills a
// GPIO_InitTypeDef on the stack: the pins' mask 0x600 (PA9 | PA10, made as 0xC0 << 3) at SP + S,
// the pull (none: 0) at S + 8, the alternate function (1) at S + 16. The edit makes the last
// store take the register the pull came from. Empty if the code is not laid out so.
std::vector<uint8_t> image_with_serial_pins_on_af0() {
  std::vector<uint8_t> flash = image();
  const auto halfword = [&](size_t at) {
    return static_cast<uint16_t>(flash[at] | (flash[at + 1] << 8));
  };
  // `str rT, [sp, #offset]`, whichever rT.
  const auto stores_at = [&](size_t at, uint32_t offset) {
    return (halfword(at) & 0xF8FFU) == (0x9000U | offset / 4);
  };
  constexpr size_t kWindow = 128;  // bytes searched around the mask
  for (size_t at = kWindow; at + kWindow < flash.size(); at += 2) {
    const unsigned r = (halfword(at) >> 8) & 7U;
    // movs rX, #0xC0 ; lsls rX, rX, #3 ; ... str rX, [sp, #S]
    if ((halfword(at) & 0xF8FFU) != 0x20C0U || halfword(at + 2) != (0x00C0U | r << 3 | r)) {
      continue;
    }
    std::optional<uint32_t> structure;
    for (size_t s = at + 4; s < at + 12 && !structure; s += 2) {
      if ((halfword(s) & 0xFF00U) == (0x9000U | r << 8)) {
        structure = (halfword(s) & 0xFFU) * 4U;
      }
    }
    if (!structure) {
      continue;
    }
    std::optional<size_t> alternate;
    std::optional<unsigned> pull_register;
    for (size_t s = at - kWindow; s < at + kWindow; s += 2) {
      if (stores_at(s, *structure + 8) && s < at + kWindow / 2) {
        pull_register = (halfword(s) >> 8) & 7U;
      }
      if (s > at && !alternate && stores_at(s, *structure + 16)) {
        alternate = s;
      }
    }
    if (!alternate || !pull_register) {
      continue;
    }
    const uint16_t edited =
        static_cast<uint16_t>((halfword(*alternate) & ~0x0700U) | (*pull_register << 8));
    flash[*alternate] = static_cast<uint8_t>(edited);
    flash[*alternate + 1] = static_cast<uint8_t>(edited >> 8);
    return flash;
  }
  return {};
}

// With USART1's pins on the wrong alternate function the station hears nothing and is heard by
// no one: no banner on the line, and a configuration frame in the boot window is not taken. The
// same frame to the shipped image is.
TEST(Routing, AnImageWithTheSerialPinsOnTheWrongAlternateFunctionHearsNothing) {
  const uint32_t configmode = image_symbols().at("configmode").st_value;
  const auto frame = std::string_view("*0#");
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
  struct Run {
    std::string heard;
    uint8_t configmode;
    uint32_t afrh;
  };
  const auto run = [&](const std::vector<uint8_t>& flash) {
    SerialAndFlash seen;
    emu::Soc soc(flash, {}, seen);
    soc.set_powered(true);
    soc.run_until(Instant{sim::cycles(std::chrono::milliseconds{200})});
    soc.serial_input(bytes);
    soc.run_until(Instant{sim::cycles(std::chrono::milliseconds{400})});
    return Run{seen.text, *static_cast<uint8_t*>(soc.ram_at(configmode)), read(soc, kGpioA + 0x24)};
  };
  const Run shipped = run(image());
  EXPECT_EQ(shipped.heard, "device ON\r\nconfig mode enabled\r\n");
  EXPECT_EQ(shipped.configmode, 1);
  EXPECT_EQ(shipped.afrh & 0xFF0U, 0x110U);

  const std::vector<uint8_t> edited = image_with_serial_pins_on_af0();
  ASSERT_FALSE(edited.empty()) << "the serial port's set-up is no longer laid out as expected";
  const Run wrong = run(edited);
  EXPECT_EQ(wrong.afrh & 0xFF0U, 0U) << "the edit left PA9 and PA10 on AF0";
  EXPECT_EQ(wrong.heard, "");
  EXPECT_EQ(wrong.configmode, 0);
}

}  // namespace
