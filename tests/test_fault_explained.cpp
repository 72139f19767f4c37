// A fault of the core explained from the image's debug information: the stacked registers, the
// faulting instruction's address, its function and source line, printed once per fault by the
// scenario runner; a fault in the fault handler (a lockup) the same way.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "emu/soc.h"
#include "event_log.h"
#include "scenario.h"
#include "scenario_runner.h"
#include "station.h"

namespace {

constexpr uint8_t kUndefined[] = {0x00, 0xDE};  // UDF #0: faults on every ARMv6-M core

uint32_t vector(int exception) {
  const auto flash = emu::Soc::flash_from_elf(EVSE_CHIP_IMAGE);
  uint32_t handler = 0;
  std::memcpy(&handler, flash.data() + 4 * exception, 4);
  return handler & ~1U;
}

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

struct Case {
  const char* name;
  std::vector<int> broken_handlers;  // exception numbers whose handler starts with UDF
  std::string fault_line;            // the explanation's first line starts so
  std::string source;                // and names this (the handler, perhaps as what a
                                     // function was inlined into, or its file)
};

TEST(FaultExplained, FunctionSourceLineAndStackedRegistersOncePerFault) {
  constexpr int kHardFault = 3, kSysTick = 15;
  const std::vector<Case> cases = {
      {"a fault in the tick's handler",
       {kSysTick},
       "HardFault at " + hex(vector(kSysTick)) + " in SysTick_Handler at /",
       "stm32g0xx_it.cpp:"},
      {"a fault in the fault handler: lockup",
       {kSysTick, kHardFault},
       "lockup at " + hex(vector(kHardFault)) + " in ",
       "HardFault_Handler at /"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::StationSettings settings;
    settings.board.chip_image = EVSE_CHIP_IMAGE;
    sim::Station station(settings);
    for (const int exception : c.broken_handlers) {
      station.board().program_flash(vector(exception), kUndefined);
    }
    std::ostringstream log_text;
    evse::EventLog log(log_text, evse::EventLog::Format::Text);
    evse::ScenarioRunner runner(station, log, nullptr);
    std::ostringstream diagnostics;
    runner.set_diagnostics(diagnostics);
    const auto failures = runner.run(evse::parse_scenario("0 gun1 vehicle A\n300ms end\n", "t"));
    EXPECT_FALSE(failures.empty());  // a fault breaks a rule: the run fails

    const std::string text = diagnostics.str();
    // The last fault's explanation: a HardFault's own, or the lockup's after it.
    const size_t at = text.rfind("evse-sim: ");
    ASSERT_NE(at, std::string::npos) << text << log_text.str();
    const std::string last = text.substr(at);
    EXPECT_EQ(last.find("evse-sim: " + c.fault_line), 0U) << text;
    EXPECT_NE(last.find(c.source), std::string::npos) << text;
    // The tick's handler is where the core was when it faulted: its address is the stacked pc
    // (or the pc it held at the lockup), with the other registers.
    EXPECT_NE(last.find(" pc " + hex(vector(c.broken_handlers.back()))), std::string::npos) << text;
    EXPECT_NE(last.find(" r0 "), std::string::npos);
    EXPECT_NE(last.find(" xpsr "), std::string::npos);
    // Once per fault: the handler spins (no watchdog yet), so each fault happens once.
    size_t explanations = 0;
    for (size_t p = text.find("evse-sim: "); p != std::string::npos;
         p = text.find("evse-sim: ", p + 1)) {
      ++explanations;
    }
    EXPECT_EQ(explanations, c.broken_handlers.size()) << text;
  }
}

}  // namespace
