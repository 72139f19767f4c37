// The shipped image on the emulated chip: it boots to its banner on an erased and on a valid
// parameter page without breaking a register rule, and the rule checker catches each rule when
// it is broken on purpose.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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

}  // namespace
