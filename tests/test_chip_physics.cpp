// The chip's tolerances and faults on the simulated chip and on the shipped image on the emulated
// chip: the converter's offset and gain error (the firmware never calibrates it), the watchdog's
// oscillator at both ends of its range, the flash's stalls at their typical and longest times, a
// double word cut half-written and read back, and a crystal that never starts or stops under a
// charge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "emu/soc.h"
#include "emulated_chip.h"
#include "hal_backend.h"
#include "safety_monitor.h"
#include "serial_support.h"
#include "station_support.h"

namespace {

using namespace test;
using sim::ParameterArea;

enum class ChipKind { Simulated, Emulated };

std::string chip_name(const ::testing::TestParamInfo<ChipKind>& info) {
  return info.param == ChipKind::Simulated ? "SimulatedChip" : "EmulatedChip";
}

sim::StationSettings station_settings(ChipKind kind) {
  sim::StationSettings settings;
  if (kind == ChipKind::Emulated) {
    settings.board.chip_image = EVSE_CHIP_IMAGE;
  }
  return settings;
}

// Exception entries of every kind, and watchdog resets, with their instants.
class ChipLog final : public sim::McuObserver {
 public:
  explicit ChipLog(sim::Board& board) : board_(board) {
    board.add_observer(*this);
    board.chip().set_interrupt_hook([this](int, Instant at) { entries.push_back(at); });
  }
  ~ChipLog() override {
    board_.chip().set_interrupt_hook(nullptr);
    board_.remove_observer(*this);
  }
  ChipLog(const ChipLog&) = delete;
  ChipLog& operator=(const ChipLog&) = delete;

  void reset(sim::ResetCause cause, Instant at) override {
    if (cause == sim::ResetCause::Watchdog) {
      resets.push_back(at);
    }
  }
  void flash_erased(uint32_t /*page*/, Instant at) override { erases.push_back(at); }
  void flash_programmed(uint32_t address, uint64_t /*value*/, Instant at) override {
    programs.push_back({address, at});
  }
  // The longest stretch without an exception entry that ends at or after `at`.
  Cycles quiet_stretch_ending_after(Instant at) const {
    const auto next = std::lower_bound(entries.begin(), entries.end(), at);
    if (next == entries.begin() || next == entries.end()) {
      return Cycles{0};
    }
    return *next - *(next - 1);
  }

  struct Program {
    uint32_t address;
    Instant at;
  };
  std::vector<Instant> entries;
  std::vector<Instant> resets;
  std::vector<Instant> erases;
  std::vector<Program> programs;

 private:
  sim::Board& board_;
};

// --- the converter's offset and gain error -----------------------------------------------------

struct ReadingCase {
  const char* name;
  sim::ConverterError error;
  uint16_t input;
  uint16_t reading;
};

class ConverterError : public ::testing::TestWithParam<ChipKind> {};

// Every conversion carries the error, rounded and held inside the 12 bits, on both chips.
TEST_P(ConverterError, EveryReadingCarriesTheOffsetAndTheGainError) {
  const ReadingCase cases[] = {
      {"ideal", {0, 0.0}, 3150, 3150},        {"offset +16", {16, 0.0}, 3150, 3166},
      {"offset -16", {-16, 0.0}, 3150, 3134}, {"gain +1 %", {0, 0.01}, 3150, 3182},
      {"both low", {-16, -0.01}, 3150, 3103}, {"clamped high", {16, 0.01}, 4080, 4095},
      {"clamped low", {-16, 0.0}, 10, 0},
  };
  for (const ReadingCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::StationSettings settings = station_settings(GetParam());
    settings.board.mcu.converter_error = c.error;
    sim::Board board(settings.board);
    board.set_analog_input([&](int, Instant) { return c.input; });
    start_in_boot_window(board);
    board.run_for(250ms);  // the idle guns' pilots are sampled every 101 ms
    const auto readings = fw<std::array<uint32_t, 2>>(board, "adc1_dat");
    EXPECT_EQ(readings[0] & 0xFFFFU, c.reading);
    EXPECT_EQ(readings[1] & 0xFFFFU, c.reading);
  }
}

// A vehicle at the standard's nominal levels, through a converter at the corners of its error.
// The default C windows (2710 +/-100 counts on gun 1, +/-80 on gun 2) sit above the nominal C
// reading (6 V: 2650), only 40 and 20 counts inside them: a converter reading 1 % and 16 counts
// low (2608) falls below both. Such a reading still lies in the charging standard's C range,
// which the classification counts for C, so at every corner both guns charge and let go.
TEST_P(ConverterError, PilotWindowsAtTheCornersOfTheError) {
  using sim::ConverterError;
  const int o = ConverterError::kOffsetRange;
  const double g = ConverterError::kGainRange;
  for (const ConverterError error :
       {ConverterError{-o, -g}, ConverterError{-o, g}, ConverterError{o, -g}, ConverterError{o, g},
        ConverterError{0, -g}}) {
    SCOPED_TRACE("offset " + std::to_string(error.offset_counts) + " gain " +
                 std::to_string(error.gain_error));
    sim::StationSettings settings = station_settings(GetParam());
    settings.board.mcu.converter_error = error;
    Station station(settings);
    boot(station);
    for (const int gun : {1, 2}) {
      start_charge(station, gun);
      EXPECT_EQ(cp_state(station, gun), 2);  // C
      station.set_vehicle(gun, VehicleState::A);
      EXPECT_TRUE(wait_for(
          station, [&] { return !station.relay_closed(gun); }, sim::cycles(100ms)));
      EXPECT_TRUE(wait_for(
          station, [&] { return cp_state(station, gun) == 0; }, sim::cycles(2s)));
    }
  }
}

// Pilot levels at the edges of the charging standard's ranges, through a converter at the two
// corners of its error that move a reading furthest (a reading grows with both offset and gain).
// Each level is taken as its state on both guns: a vehicle at the edge of C charges, and one
// leaving C for the edge of A, B or D has its relay opened within the standard's 100 ms. Ranges
// in counts taken from the nominal front end missed a D at 3.25 V on a chip reading high, or an
// unplug at 11.40 V on one reading low, and the relay stayed closed as if the vehicle were in C.
TEST_P(ConverterError, LevelsAtTheStandardsEdgesAreTheirStatesAtTheCornersOfTheError) {
  struct Step {
    double charging_volts;  // the vehicle's C
    double leaving_volts;   // where it goes from C
    uint8_t leaving_state;
  };
  const Step steps[] = {{5.48, 2.62, 3}, {6.49, 3.25, 3},  {5.48, 8.36, 1},
                        {6.49, 9.56, 1}, {5.48, 11.40, 0}, {6.49, 12.60, 0}};
  const sim::AnalogFrontEnd front_end;
  const auto force = [&](Station& station, double volts) {
    for (const int gun : {1, 2}) {
      station.force_cp_counts(gun, front_end.counts(volts));
    }
  };
  const auto both = [](Station& station, const auto& condition, Cycles timeout) {
    return wait_for(
        station, [&] { return condition(1) && condition(2); }, timeout);
  };
  using sim::ConverterError;
  const int o = ConverterError::kOffsetRange;
  const double g = ConverterError::kGainRange;
  for (const ConverterError error : {ConverterError{-o, -g}, ConverterError{o, g}}) {
    sim::StationSettings settings = station_settings(GetParam());
    settings.board.mcu.converter_error = error;
    Station station(settings);
    boot(station);
    for (const Step& step : steps) {
      SCOPED_TRACE("offset " + std::to_string(error.offset_counts) + ", C at " +
                   std::to_string(step.charging_volts) + " V, then " +
                   std::to_string(step.leaving_volts) + " V");
      force(station, 12.0);  // a fresh plug-in for each charge: a charge that went to B has ended
      ASSERT_TRUE(both(
          station, [&](int gun) { return cp_state(station, gun) == 0; }, sim::cycles(2s)));
      force(station, 9.0);
      ASSERT_TRUE(both(
          station,
          [&](int gun) { return cp_state(station, gun) == 1 && square_wave_on(station, gun); },
          sim::cycles(2s)));
      force(station, step.charging_volts);
      ASSERT_TRUE(both(
          station, [&](int gun) { return station.relay_closed(gun); },
          kClosingSpacing + sim::cycles(1s)));
      force(station, step.leaving_volts);
      EXPECT_TRUE(both(
          station, [&](int gun) { return !station.relay_closed(gun); }, sim::cycles(100ms)));
      for (const int gun : {1, 2}) {
        EXPECT_EQ(cp_state(station, gun), step.leaving_state) << "gun " << gun;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothChips, ConverterError,
                         ::testing::Values(ChipKind::Simulated, ChipKind::Emulated), chip_name);

// --- the watchdog's oscillator ---------------------------------------------------------------

class WatchdogOscillator : public ::testing::TestWithParam<ChipKind> {};

// 4 x 4096 periods of the LSI: 555.39 ms at 29.5 kHz, 481.88 ms at 34 kHz after the last refresh.
TEST_P(WatchdogOscillator, ResetsAStalledLoopAfterItsPeriodAtBothEndsOfTheRange) {
  for (const double lsi_hz : {29'500.0, 34'000.0}) {
    SCOPED_TRACE(lsi_hz);
    sim::StationSettings settings = station_settings(GetParam());
    settings.board.mcu.lsi_hz = lsi_hz;
    sim::Board board(settings.board);
    ChipLog log(board);
    start_in_boot_window(board);
    board.run_for(1s);
    const Instant stall = board.now();
    board.stall_watchdog_refresh(sim::cycles(2s));
    board.run_for(700ms);
    ASSERT_EQ(log.resets.size(), 1U);
    const double period = 4.0 * 4096.0 / lsi_hz * 1000.0;
    const double after = ms(log.resets.front() - stall);
    std::printf("LSI %.0f Hz: reset %.3f ms after the stall (period %.3f ms)\n", lsi_hz, after,
                period);
    EXPECT_LE(after, period + 0.01);
    EXPECT_GT(after, period - 0.1);  // the last refresh came within a pass of the stall
  }
}

INSTANTIATE_TEST_SUITE_P(BothChips, WatchdogOscillator,
                         ::testing::Values(ChipKind::Simulated, ChipKind::Emulated), chip_name);

// --- the flash's stalls ----------------------------------------------------------------------

struct FlashTimes {
  const char* name;
  Cycles erase;
  Cycles program;
};

class FlashStall : public ::testing::TestWithParam<ChipKind> {};

// A new station stores the defaults (an erase and six double words) while the tick runs every
// millisecond. The erase holds every exception off for its whole time; each double word ends no
// sooner than its programming time after the one before.
TEST_P(FlashStall, EraseAndProgramStallTheCoreForTheirWholeTime) {
  const FlashTimes cases[] = {
      {"typical", sim::cycles(22ms), sim::cycles(85us)},
      {"longest", sim::cycles(40ms), sim::cycles(125us)},
  };
  for (const FlashTimes& c : cases) {
    SCOPED_TRACE(c.name);
    sim::StationSettings settings = station_settings(GetParam());
    settings.board.mcu.flash_timing.page_erase = c.erase;
    settings.board.mcu.flash_timing.double_word_program = c.program;
    sim::Board board(settings.board);
    ChipLog log(board);
    board.power_on();
    ASSERT_TRUE(board.run_until([&] { return banner_done(board); }, sim::cycles(1s)));
    ASSERT_EQ(log.erases.size(), 1U);
    ASSERT_EQ(log.programs.size(), 6U);
    const Cycles quiet = log.quiet_stretch_ending_after(log.erases.front());
    EXPECT_GE(quiet, c.erase);
    EXPECT_LE(quiet, c.erase + sim::cycles(1100us));  // the tick's period, and its entry
    Cycles shortest = Cycles::max();
    Cycles longest{0};
    for (size_t i = 1; i < log.programs.size(); ++i) {
      const Cycles gap = log.programs[i].at - log.programs[i - 1].at;
      shortest = std::min(shortest, gap);
      longest = std::max(longest, gap);
    }
    std::printf("%s: erase held exceptions off %.3f ms; double words %.1f to %.1f us apart\n",
                c.name, ms(quiet), us(shortest), us(longest));
    EXPECT_GE(shortest, c.program);
    EXPECT_LE(longest, c.program + sim::cycles(100us));
  }
}

INSTANTIATE_TEST_SUITE_P(BothChips, FlashStall,
                         ::testing::Values(ChipKind::Simulated, ChipKind::Emulated), chip_name);

// --- a double word cut half-written, read back ------------------------------------------------

class HalfWrittenDoubleWord : public ::testing::TestWithParam<ChipKind> {};

// Page 63 full, so that a change moves the record to page 62: its erase, then six double words.
// Starts the station, enters configuration mode and sends a change.
void store_a_change_in_page_62(sim::Board& board) {
  Record record;
  record.rfid_bypass = 0;
  for (uint32_t i = 0; i < ParameterArea::kSlotsPerPage; ++i) {
    board.program_flash(
        static_cast<uint32_t>(ParameterArea::kLegacyStart + i * ParameterArea::kSlotSize),
        ParameterArea::slot(record.bytes(), i + 1));
  }
  board.power_on();
  if (!board.run_until([&] { return banner_done(board); }, sim::cycles(1s))) {
    return;
  }
  FrameProcessing processing(board);
  if (processing.process("0") != "config mode enabled\r\n") {
    return;
  }
  processing.terminal().send_frame("11");
  processing.await_answer();
}

// The power goes while a double word of the new copy in page 62 is half-written: its check bits
// are broken. The next start-up reads it, takes the error-correction interrupt, finds the failing
// double word's address (counted in double words) inside the parameter area, skips the copy and
// starts on the one before, without a reset. (Were the address taken as a count of words, it
// would point below page 62, the interrupt would spin, and the watchdog would reset the station
// at every start, for ever.)
TEST_P(HalfWrittenDoubleWord, IsSkippedAndTheStationStartsOnTheCopyBefore) {
  std::vector<ChipLog::Program> programs;
  Cycles program_time{};
  {
    sim::StationSettings settings = station_settings(GetParam());
    program_time = settings.board.mcu.flash_timing.double_word_program;
    sim::Board board(settings.board);
    ChipLog log(board);
    store_a_change_in_page_62(board);
    programs = log.programs;
  }
  ASSERT_EQ(programs.size(), 6U);
  ASSERT_EQ(programs.front().address, ParameterArea::kStart);
  for (const size_t k : {size_t{0}, size_t{3}, size_t{5}}) {
    SCOPED_TRACE("double word " + std::to_string(k + 1));
    sim::StationSettings settings = station_settings(GetParam());
    sim::Board board(settings.board);
    ChipLog log(board);
    board.cut_power_at(programs[k].at - program_time / 2);
    store_a_change_in_page_62(board);
    ASSERT_FALSE(board.powered());
    ASSERT_TRUE(board.chip().flash_ecc_fault(programs[k].address));
    board.clear_sent();
    board.power_on();
    board.run_for(2s);
    EXPECT_TRUE(log.resets.empty());
    EXPECT_EQ(board.sent_text().find("device ON\r\n"), 0U);
    EXPECT_EQ(live_record(board)[1], 0) << "the copy before the cut: ground-fault monitoring off";
  }
}

INSTANTIATE_TEST_SUITE_P(BothChips, HalfWrittenDoubleWord,
                         ::testing::Values(ChipKind::Simulated, ChipKind::Emulated), chip_name);

// --- routing -------------------------------------------------------------------------------

// Puts USART1's receive (PA10) or transmit pin (PA9) on alternate function `af`, as a port set-up
// gone wrong would leave it.
void set_serial_pin_function(sim::Board& board, unsigned pin, unsigned af) {
  const unsigned shift = 4 * (pin - 8);
  if (board.emulated()) {
    emu::Soc& soc = static_cast<sim::EmulatedChip&>(board.chip()).soc();
    uint32_t afrh = 0;
    soc.bus_read(0x50000024U, 4, afrh);
    soc.bus_write(0x50000024U, 4, (afrh & ~(0xFU << shift)) | af << shift);
  } else {
    volatile uint32_t& afrh = sim_registers.gpioa.AFR[1];
    afrh = (afrh & ~(0xFU << shift)) | af << shift;
  }
}

struct RoutingCase {
  const char* name;
  unsigned pin;
  bool taken;  // the frame reaches the receiver
  const char* next_frame;
  const char* next_answer;
};

class SerialRouting : public ::testing::TestWithParam<ChipKind> {};

// A pin off USART1's alternate function cuts the line there: with the receive pin off it, a
// configuration frame never reaches the receiver; with the transmit pin off it, the frame is
// taken but its answer never reaches the line. Back on AF1, the station answers again.
TEST_P(SerialRouting, APinOffItsAlternateFunctionCutsTheLine) {
  for (const RoutingCase c :
       {RoutingCase{"receive pin", 10, false, "0", "config mode enabled\r\n"},
        RoutingCase{"transmit pin", 9, true, "62", "RFID detection enabled\r\n"}}) {
    SCOPED_TRACE(c.name);
    sim::Board board(station_settings(GetParam()).board);
    start_in_boot_window(board);
    set_serial_pin_function(board, c.pin, 0);
    FrameProcessing processing(board);
    processing.terminal().send_frame("0");
    board.run_for(100ms);
    EXPECT_EQ(fw<uint8_t>(board, "configmode"), c.taken ? 1 : 0);
    EXPECT_EQ(processing.terminal().answers(), "");
    set_serial_pin_function(board, c.pin, 1);
    EXPECT_EQ(processing.process(c.next_frame), c.next_answer) << "answers again";
  }
}

INSTANTIATE_TEST_SUITE_P(BothChips, SerialRouting,
                         ::testing::Values(ChipKind::Simulated, ChipKind::Emulated), chip_name);

// --- the crystal ------------------------------------------------------------------------------

class CrystalFailure : public ::testing::TestWithParam<ChipKind> {};

bool relay_driven(const sim::Board& board, int gun) {
  return board.pin(pins_of(gun).relay) != PinState::Floating;
}

// The clock set-up waits 100 ms for the crystal, then the error trap masks every interrupt before
// the watchdog is started: nothing runs, nothing is driven, nothing resets.
TEST_P(CrystalFailure, ACrystalThatNeverStartsLeavesEveryRelayUndriven) {
  sim::StationSettings settings = station_settings(GetParam());
  settings.board.mcu.crystal_fails = true;
  Station station(settings);
  station.set_vehicle(1, VehicleState::C);
  station.set_vehicle(2, VehicleState::C);
  ChipLog log(station.board());
  station.board().power_on();
  station.board().run_for(2s);
  EXPECT_TRUE(station.board().sent().empty());
  EXPECT_TRUE(log.resets.empty());
  EXPECT_FALSE(station.board().chip().watchdog_running());
  for (const int gun : {1, 2}) {
    EXPECT_FALSE(relay_driven(station.board(), gun));
    EXPECT_EQ(station.board().pin(pins_of(gun).pwm), PinState::Floating);
  }
  // The tick ran while the set-up waited for the crystal, then never again.
  ASSERT_FALSE(log.entries.empty());
  EXPECT_LT(ms(log.entries.back()), 120.0);
}

// RCC_CR's CSSON, as the firmware before the clock security system left it: clear.
void leave_clock_security_off(sim::Board& board) {
  constexpr uint32_t kRccCr = 0x40021000U;
  constexpr uint32_t kCssOn = 1U << 19;
  if (board.emulated()) {
    emu::Soc& soc = static_cast<sim::EmulatedChip&>(board.chip()).soc();
    uint32_t cr = 0;
    soc.bus_read(kRccCr, 4, cr);
    ASSERT_NE(cr & kCssOn, 0U) << "the firmware turned it on";
    soc.bus_write(kRccCr, 4, cr & ~kCssOn);
  } else {
    ASSERT_NE(sim_registers.rcc.CR & kCssOn, 0U) << "the firmware turned it on";
    sim_registers.rcc.CR = sim_registers.rcc.CR & ~kCssOn;
  }
}

// Both guns charging, under the safety monitor.
struct ChargingStation {
  explicit ChargingStation(ChipKind kind) : station(station_settings(kind)) {
    boot(station);
    start_charge(station, 1);
    start_charge(station, 2);
    station.board().run_for(1s);
  }
  Station station;
  sim::SafetyMonitor monitor{station};
};

// The crystal stops under a charge on both guns: the clock security system moves the chip to
// HSI16 and raises the NMI, whose handler opens both relays and stops both square waves at once,
// then waits in the error trap for the watchdog; start-up meets a crystal that does not start
// and stops in the error trap with every pin released. A new crystal and a power cycle bring the
// station back.
TEST_P(CrystalFailure, ACrystalThatStopsUnderAChargeOpensBothRelaysAtOnce) {
  ChargingStation charging(GetParam());
  Station& station = charging.station;
  sim::Board& board = station.board();
  ChipLog log(board);
  const size_t sent = board.sent().size();
  const Instant stop = board.now();
  board.fail_crystal();
  ASSERT_TRUE(board.run_until([&] { return !station.relay_closed(1) && !station.relay_closed(2); },
                              sim::cycles(5ms)));
  const double reaction = ms(board.now() - stop);
  std::printf("crystal stopped: both relays open %.4f ms later\n", reaction);
  EXPECT_LE(board.now() - stop, sim::SafetyMonitor::kCrystalStopOpening);
  board.run_for(1ms);
  for (const int gun : {1, 2}) {
    EXPECT_TRUE(relay_driven(board, gun)) << "driven open, not yet released";
    EXPECT_FALSE(square_wave_on(station, gun));
  }
  ASSERT_TRUE(board.run_until([&] { return !log.resets.empty(); }, sim::cycles(600ms)));
  board.run_for(2s);
  EXPECT_EQ(log.resets.size(), 1U);
  EXPECT_EQ(board.sent().size(), sent) << "start-up never got to its banner";
  for (const int gun : {1, 2}) {
    EXPECT_FALSE(relay_driven(board, gun));
    EXPECT_EQ(board.pin(pins_of(gun).pwm), PinState::Floating);
  }
  EXPECT_EQ(charging.monitor.violation_count(), 0U) << charging.monitor.summary();
  EXPECT_EQ(charging.monitor.crystal_stops_under_charge(), 1U);

  board.fail_crystal(false);
  board.power_cycle(sim::cycles(10ms));
  EXPECT_TRUE(board.run_until([&] { return banner_done(board); }, sim::cycles(200ms)));
}

// The firmware as it was, with the clock security system off: the system clock stops with the
// crystal, the chip stands still with its pins as they were (the relays stay closed) until the
// watchdog, on its own oscillator, resets it. The monitor reports it.
TEST_P(CrystalFailure, WithoutTheClockSecuritySystemTheRelaysStayClosedUntilTheWatchdog) {
  ChargingStation charging(GetParam());
  Station& station = charging.station;
  sim::Board& board = station.board();
  leave_clock_security_off(board);
  ChipLog log(board);
  const size_t entries = log.entries.size();
  const Instant stop = board.now();
  board.fail_crystal();
  board.run_for(400ms);
  charging.monitor.check();
  EXPECT_EQ(log.entries.size(), entries) << "no exception is entered without a clock";
  EXPECT_TRUE(station.relay_closed(1) && station.relay_closed(2)) << "the pins hold their levels";
  ASSERT_TRUE(board.run_until([&] { return !log.resets.empty(); }, sim::cycles(200ms)));
  const double after = ms(log.resets.front() - stop);
  std::printf("crystal stopped, no clock security: watchdog reset %.3f ms later\n", after);
  EXPECT_LE(after, 512.1);
  for (const int gun : {1, 2}) {
    EXPECT_FALSE(relay_driven(board, gun));
  }
  ASSERT_EQ(charging.monitor.violation_count(), 1U) << charging.monitor.summary();
  EXPECT_EQ(charging.monitor.violations().front().rule, "relay open within 1 ms of a crystal stop");
  EXPECT_GT(charging.monitor.worst_crystal_stop_opening(), sim::cycles(400ms));
}

// An NMI handler that only acknowledges the clock failure lets the station run on after the
// switch: every model follows the clock that really runs, HSI16, a third of the crystal's PLL.
// (On the image its NMI vector points at a routine that writes CSSC and returns; on the
// simulated chip CSSF is cleared before the NMI is taken.)
TEST_P(CrystalFailure, AfterTheSwitchTheTimersTickAndSerialPortRunAt16MHz) {
  sim::StationSettings settings = station_settings(GetParam());
  Station station(settings);
  sim::Board& board = station.board();
  if (board.emulated()) {
    constexpr uint32_t kRoutine = 0x0801E000U;
    // ldr r0, [pc, #8]; movs r1, #1; lsls r1, r1, #8; str r1, [r0]; bx lr; RCC_CICR
    const uint16_t code[] = {0x4802, 0x2101, 0x0209, 0x6001, 0x4770, 0x0000, 0x1020, 0x4002};
    board.program_flash(kRoutine, std::span(reinterpret_cast<const uint8_t*>(code), sizeof code));
    const uint32_t vector = kRoutine | 1U;
    board.program_flash(0x08000008U,
                        std::span(reinterpret_cast<const uint8_t*>(&vector), sizeof vector));
  }
  PinLog pins;
  board.add_observer(pins);
  std::vector<Instant> ticks;
  boot(station);
  start_charge(station, 1);
  board.chip().set_interrupt_hook([&](int exception, Instant at) {
    if (exception == 15) {
      ticks.push_back(at);
    }
  });
  const Cycles bit_time = board.serial_bit_time();
  board.fail_crystal();
  if (!board.emulated()) {
    board.mcu().clear_clock_failure_flag();
  }
  const Instant switched = board.now();
  board.run_for(50ms);
  board.chip().set_interrupt_hook(nullptr);
  const std::vector<Instant> rising = pins.edges(pins_of(1).pwm, PinState::High, switched + 5ms);
  ASSERT_GE(rising.size(), 3U);
  EXPECT_NEAR(1000.0 / ms(rising[2] - rising[1]), 1009.02 / 3.0, 0.01) << "the square wave";
  ASSERT_GE(ticks.size(), 3U);
  EXPECT_NEAR(ms(ticks.back() - ticks[ticks.size() - 2]), 3.0, 0.001) << "the tick";
  EXPECT_EQ(board.serial_bit_time(), bit_time * 3) << "the serial port";
  EXPECT_TRUE(station.relay_closed(1)) << "nothing acted on the failure";
}

INSTANTIATE_TEST_SUITE_P(BothChips, CrystalFailure,
                         ::testing::Values(ChipKind::Simulated, ChipKind::Emulated), chip_name);

}  // namespace
