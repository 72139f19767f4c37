// The configuration record under power cuts, failed programming, worn pages and error-correction
// faults, at every step of every write the station makes: start-up's fallback on a new station,
// and a command's store on a new station, on a configured one (its record in the layout of earlier
// firmware) and on one whose page is full (the record moves to the other page). After the restart
// the record in use is the old or the new one, never the defaults on a configured station; the
// station announces itself, does not reset in a loop, and its guns follow the record in use.
// The power cuts and failed double words run on the simulated chip and on the shipped image on
// the emulated chip, whose instruction timing places every flash operation where the chip would.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "serial_support.h"
#include "station_support.h"
#include "stm32g0xx_hal_flash.h"

namespace {

using namespace test;
using sim::ParameterArea;
using sim::RecordBytes;

constexpr Cycles kErase = sim::FlashTiming{}.page_erase;
constexpr Cycles kProgram = sim::FlashTiming{}.double_word_program;
constexpr const char* kNotSaved = "Flash write failed: not saved\r\n";

// RFID required, ground-fault monitoring on, a tag for gun 1.
Record configured() {
  Record record;
  record.rfid_bypass = 0;
  record.gfd_enable = 1;
  record.gun1_tag = tag_field(
      "GUN1TAG00001\0"
      "0");
  return record;
}

RecordBytes with_level_d(RecordBytes record) {
  record[8] = 1234 & 0xFF;
  record[9] = 1234 >> 8;
  return record;
}

enum class ChipKind { Simulated, Emulated };

constexpr ChipKind kChips[] = {ChipKind::Simulated, ChipKind::Emulated};

const char* chip_name(ChipKind kind) {
  return kind == ChipKind::Simulated ? "SimulatedChip" : "EmulatedChip";
}

sim::StationSettings settings_for(ChipKind kind) {
  sim::StationSettings settings;
  if (kind == ChipKind::Emulated) {
    settings.board.chip_image = EVSE_CHIP_IMAGE;
  }
  return settings;
}

enum class Start { New, Configured, ConfiguredPageFull };

struct WriteCase {
  const char* name;
  Start start;
  const char* frame;  // null: the write is start-up's fallback
  const char* answer;
  std::optional<RecordBytes> old_record;
  RecordBytes new_record;
};

const WriteCase kWrites[] = {
    {"StartUpDefaults", Start::New, nullptr, nullptr, std::nullopt, Record{}.bytes()},
    {"CommandOnNewStation", Start::New, "62", "RFID detection enabled\r\n", Record{}.bytes(),
     [] {
       Record record;
       record.rfid_bypass = 0;
       return record.bytes();
     }()},
    {"CommandOnConfigured", Start::Configured, "841234", "Stage D count updated\r\n",
     configured().bytes(), with_level_d(configured().bytes())},
    {"CommandMovingToTheOtherPage", Start::ConfiguredPageFull, "841234",
     "Stage D count updated\r\n", configured().bytes(), with_level_d(configured().bytes())},
};

void prepare(sim::Board& board, Start start) {
  if (start == Start::Configured) {
    board.program_flash(ParameterArea::kLegacyStart, configured().bytes());
  } else if (start == Start::ConfiguredPageFull) {
    for (uint32_t i = 0; i < ParameterArea::kSlotsPerPage; ++i) {
      board.program_flash(
          static_cast<uint32_t>(ParameterArea::kLegacyStart + i * ParameterArea::kSlotSize),
          ParameterArea::slot(configured().bytes(), i + 1));
    }
  }
}

// Powers the station, and for a command enters configuration mode and sends the frame (armed
// first with `before_write`). Returns the answer to the frame; stops early if the power goes.
std::string run_write(sim::Board& board, const WriteCase& c,
                      const std::function<void()>& before_write) {
  prepare(board, c.start);
  if (c.frame == nullptr) {
    before_write();
  }
  board.power_on();
  board.run_until([&] { return !board.powered() || banner_done(board); }, sim::cycles(1s));
  if (c.frame == nullptr || !board.powered()) {
    return {};
  }
  FrameProcessing processing(board);
  if (processing.process("0") != "config mode enabled\r\n") {
    return {};
  }
  before_write();
  processing.terminal().send_frame(c.frame);
  processing.await_answer();
  return processing.terminal().take_answer();
}

// The flash operations of the write under test: start and end of each.
struct Operation {
  Instant start;
  Instant end;
};

std::vector<Operation> measure_write_operations(const WriteCase& c, ChipKind kind) {
  sim::Board board(settings_for(kind).board);
  FlashLog log;
  board.add_observer(log);
  size_t erases = 0;
  size_t programs = 0;
  run_write(board, c, [&] {
    erases = log.erases.size();
    programs = log.programs.size();
  });
  std::vector<Operation> ops;
  for (size_t i = erases; i < log.erases.size(); ++i) {
    ops.push_back({log.erases[i] - kErase, log.erases[i]});
  }
  for (size_t i = programs; i < log.programs.size(); ++i) {
    ops.push_back({log.programs[i] - kProgram, log.programs[i]});
  }
  board.remove_observer(log);
  return ops;
}

// Each write's operations are measured once per chip: every cut of it needs them.
const std::vector<Operation>& write_operations(size_t write, ChipKind kind) {
  static std::map<std::pair<size_t, ChipKind>, std::vector<Operation>> measured;
  const auto key = std::make_pair(write, kind);
  auto it = measured.find(key);
  if (it == measured.end()) {
    it = measured.emplace(key, measure_write_operations(kWrites[write], kind)).first;
  }
  return it->second;
}

class ResetCount final : public sim::McuObserver {
 public:
  int watchdog = 0;
  void reset(sim::ResetCause cause, Instant /*at*/) override {
    watchdog += cause == sim::ResetCause::Watchdog ? 1 : 0;
  }
};

// After a restart: one banner, no watchdog reset, the record in use is what the flash holds and
// one of `allowed`, and gun 1 with a vehicle in B starts its square wave 7.5 s after power-on
// only when the record in use lets it start without a tag.
void expect_sound_restart(Station& station, const std::vector<RecordBytes>& allowed) {
  sim::Board& board = station.board();
  ResetCount resets;
  board.add_observer(resets);
  board.clear_sent();
  station.set_vehicle(1, VehicleState::B);
  const Instant on = board.now();
  board.power_on();
  board.run_until(on + sim::cycles(7500ms));
  board.remove_observer(resets);

  EXPECT_EQ(board.sent_text(), "device ON\r\n");
  EXPECT_EQ(resets.watchdog, 0);
  const RecordBytes live = live_record(board);
  EXPECT_EQ(page_record(board), std::vector<uint8_t>(live.begin(), live.end()));
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), live), allowed.end());
  const bool wave = board.variable<uint8_t>("pwm_start_stop") == 1;
  EXPECT_EQ(wave, live[0] == 1) << "square wave without a tag only with the RFID check bypassed";
}

std::vector<RecordBytes> allowed_after(const WriteCase& c) {
  std::vector<RecordBytes> allowed{c.new_record};
  if (c.old_record) {
    allowed.push_back(*c.old_record);
  }
  return allowed;
}

// --- power cut at every step ------------------------------------------------------------------

struct CutCase {
  ChipKind chip;
  size_t write;
  size_t operation;
  enum class When { Before, During, After } when;
};

std::string cut_name(const CutCase& c) {
  static const char* const kWhen[] = {"Before", "During", "After"};
  return std::string(chip_name(c.chip)) + "_" + kWrites[c.write].name + "_" +
         kWhen[static_cast<int>(c.when)] + "Operation" + std::to_string(c.operation + 1);
}

void PrintTo(const CutCase& c, std::ostream* out) {
  *out << cut_name(c);
}

// The erase (where there is one) and six double words; before the first, during and after each.
std::vector<CutCase> all_cuts() {
  std::vector<CutCase> cuts;
  for (const ChipKind chip : kChips) {
    for (size_t w = 0; w < std::size(kWrites); ++w) {
      const size_t operations =
          kWrites[w].start == Start::ConfiguredPageFull || kWrites[w].frame == nullptr ? 7 : 6;
      cuts.push_back({chip, w, 0, CutCase::When::Before});
      for (size_t op = 0; op < operations; ++op) {
        cuts.push_back({chip, w, op, CutCase::When::During});
        cuts.push_back({chip, w, op, CutCase::When::After});
      }
    }
  }
  return cuts;
}

class PowerCutInAWrite : public ::testing::TestWithParam<CutCase> {};

TEST_P(PowerCutInAWrite, LeavesTheOldOrTheNewRecordAndASoundRestart) {
  const CutCase& cut = GetParam();
  const WriteCase& write = kWrites[cut.write];
  const std::vector<Operation>& ops = write_operations(cut.write, cut.chip);
  const size_t expected_ops = write.start == Start::ConfiguredPageFull || !write.frame ? 7 : 6;
  ASSERT_EQ(ops.size(), expected_ops);
  const Operation& op = ops.at(cut.operation);
  const Instant at = cut.when == CutCase::When::Before   ? op.start - Cycles{1}
                     : cut.when == CutCase::When::During ? op.start + (op.end - op.start) / 2
                                                         : op.end + Cycles{1};

  sim::StationSettings settings = settings_for(cut.chip);
  // Each cut leaves its own seeded mix of old, erased and half-written words.
  settings.board.mcu.flash_timing.cut_seed =
      1000 + cut.write * 100 + cut.operation * 3 + static_cast<uint64_t>(cut.when);
  Station station(settings);
  station.board().cut_power_at(at);
  run_write(station.board(), write, [] {});
  ASSERT_FALSE(station.board().powered());
  expect_sound_restart(station, allowed_after(write));
}

INSTANTIATE_TEST_SUITE_P(EveryStep, PowerCutInAWrite, ::testing::ValuesIn(all_cuts()),
                         [](const auto& row) { return cut_name(row.param); });

// --- a double word that fails to program ------------------------------------------------------

struct FailCase {
  ChipKind chip;
  size_t write;
  int double_word;
};

std::string fail_name(const FailCase& c) {
  return std::string(chip_name(c.chip)) + "_" + kWrites[c.write].name + "_DoubleWord" +
         std::to_string(c.double_word);
}

void PrintTo(const FailCase& c, std::ostream* out) {
  *out << fail_name(c);
}

class FailedDoubleWord : public ::testing::TestWithParam<FailCase> {};

// The record moves on to the other page; where that is the page that just failed (the active one
// was full), the station says it could not store the change, and the change is undone.
TEST_P(FailedDoubleWord, MovesTheRecordOnOrSaysSoWithoutAReset) {
  const WriteCase& write = kWrites[GetParam().write];
  Station station(settings_for(GetParam().chip));
  sim::Board& board = station.board();
  ResetCount resets;
  board.add_observer(resets);
  const std::string answer =
      run_write(board, write, [&] { board.fail_flash_program_at(GetParam().double_word); });
  board.run_for(200ms);
  EXPECT_EQ(resets.watchdog, 0);
  const bool nowhere_else = write.start == Start::ConfiguredPageFull;
  EXPECT_EQ(live_record(board), nowhere_else ? *write.old_record : write.new_record);
  if (write.frame != nullptr) {
    EXPECT_EQ(answer, nowhere_else ? kNotSaved : write.answer);
  }
  const RecordBytes stored = nowhere_else ? *write.old_record : write.new_record;
  EXPECT_EQ(page_record(board), std::vector<uint8_t>(stored.begin(), stored.end()));

  board.power_off();
  expect_sound_restart(station, {stored});
}

std::vector<FailCase> all_failures() {
  std::vector<FailCase> out;
  for (const ChipKind chip : kChips) {
    for (size_t w = 0; w < std::size(kWrites); ++w) {
      for (int k = 1; k <= 6; ++k) {
        out.push_back({chip, w, k});
      }
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryDoubleWord, FailedDoubleWord, ::testing::ValuesIn(all_failures()),
                         [](const auto& row) { return fail_name(row.param); });

// --- worn pages, error-correction faults, wear --------------------------------------------------

TEST(WornPages, NewStationWithBothPagesWornStartsOnTheDefaultsWithoutResetting) {
  Station station;
  station.board().mcu().flash().wear_out(62);
  station.board().mcu().flash().wear_out(63);
  ResetCount resets;
  station.board().add_observer(resets);
  station.set_vehicle(1, VehicleState::B);
  station.board().power_on();
  station.board().run_for(8s);
  EXPECT_EQ(resets.watchdog, 0);
  EXPECT_EQ(station.board().sent_text(), "device ON\r\n");
  EXPECT_EQ(live_record(station.board()), Record{}.bytes());
  EXPECT_EQ(fw<uint8_t>(station, "pwm_start_stop"), 1) << "the guns run on the defaults";
}

// A change that cannot be stored is undone: it is not in force, and the frames after it answer
// for themselves without storing anything.
TEST(WornPages, AChangeThatCannotBeStoredIsUndoneAndLaterFramesAnswerForThemselves) {
  sim::Board board;
  board.set_analog_input([](int, Instant) -> uint16_t { return 3650; });
  start_in_boot_window(board, configured());
  board.mcu().flash().wear_out(62);
  board.mcu().flash().wear_out(63);
  FrameProcessing processing(board);
  EXPECT_EQ(processing.process("12"), kNotSaved);
  EXPECT_EQ(live_record(board), configured().bytes()) << "ground-fault monitoring stays on";
  EXPECT_EQ(processing.process("72"), "Stages A: 3650,B : 3150 ,C : 2710 ,D : 2100 \r\n");
  EXPECT_EQ(processing.process("71"), "gun1 Cp count: 3650 , gun2 cp count: 3650 ");
  // The same change asked again is tried again, and reported again.
  EXPECT_EQ(processing.process("12"), kNotSaved);
  EXPECT_EQ(processing.flash().erases.size(), 2U) << "page 62 tried once per change, no more";
  const auto stored = configured().bytes();
  EXPECT_EQ(page_record(board), std::vector<uint8_t>(stored.begin(), stored.end()));
}

// The store fails, then the flash works again: a read-only frame must not store the failed change
// in its own name (before, the live record kept the change and the next frame found it unsaved).
TEST(FailedStore, TheFailedChangeIsNotStoredByALaterFrame) {
  sim::Board board;
  start_in_boot_window(board, configured());
  // Page 63's next slot fails (worn), then the first double word in page 62.
  board.mcu().flash().wear_out(63);
  board.mcu().flash().fail_program_at(2);
  FrameProcessing processing(board);
  EXPECT_EQ(processing.process("12"), kNotSaved);
  EXPECT_EQ(processing.process("72"), "Stages A: 3650,B : 3150 ,C : 2710 ,D : 2100 \r\n");
  EXPECT_EQ(processing.process("0"), "config mode enabled\r\n");
  EXPECT_EQ(processing.writes(), 0);
  EXPECT_EQ(live_record(board), configured().bytes());
  EXPECT_EQ(board.stored_record(), std::optional<RecordBytes>(configured().bytes()));
  // A change asked again now is stored, in page 62.
  EXPECT_EQ(processing.process("12"), "GFD detection disabled\r\n");
  EXPECT_EQ(page_record(board)[1], 0);
}

TEST(WornPages, AWornPage63SendsTheRecordToPage62) {
  sim::Board board;
  start_in_boot_window(board, configured());
  board.mcu().flash().wear_out(63);
  FrameProcessing processing(board);
  EXPECT_EQ(processing.process("12"), "GFD detection disabled\r\n");
  EXPECT_EQ(board.mcu().flash().erase_count(62), 1U);
  EXPECT_EQ(board.mcu().flash().erase_count(63), 0U);
  EXPECT_EQ(page_record(board)[1], 0);
  board.power_cycle(sim::cycles(10ms));
  ASSERT_TRUE(board.run_until([&] { return banner_done(board); }, sim::cycles(1s)));
  EXPECT_EQ(live_record(board)[1], 0);
}

TEST(ErrorCorrection, AFaultyNewestCopyIsSkippedForTheOneBeforeWithoutAReset) {
  sim::Board board;
  ResetCount resets;
  board.add_observer(resets);
  start_in_boot_window(board, configured());
  {
    FrameProcessing processing(board);
    EXPECT_EQ(processing.process("12"), "GFD detection disabled\r\n");
  }
  // The new copy sits in page 63's second slot; its third double word now fails its check.
  board.mcu().flash().spoil_ecc(ParameterArea::kLegacyStart + 48 + 16);
  board.power_cycle(sim::cycles(10ms));
  board.run_for(1s);
  EXPECT_EQ(resets.watchdog, 0);
  EXPECT_EQ(board.sent_text().find("device ON\r\n"), 0U);
  EXPECT_EQ(live_record(board), configured().bytes());
}

TEST(Wear, ChangingCommandsEraseAPageOncePer42AndReadOnlyOnesNever) {
  sim::Board board;
  start_in_boot_window(board, configured());
  FrameProcessing processing(board);
  for (int i = 0; i < 100; ++i) {
    processing.process(i % 2 == 0 ? "12" : "11");
    processing.process("71");
    processing.process("42");
  }
  // The earlier firmware's record takes page 63's first slot: 41 more there, then 42 a page.
  EXPECT_EQ(processing.writes(), 100);
  EXPECT_EQ(board.mcu().flash().erase_count(62), 1U);
  EXPECT_EQ(board.mcu().flash().erase_count(63), 1U);
  EXPECT_EQ(live_record(board)[1], 1);
  EXPECT_EQ(page_record(board)[1], 1);
}

// --- the flash model ------------------------------------------------------------------------

// A cut programming leaves its double word half written with a check-bit fault, which makes it
// unprogrammable until the next erase; a cut erase leaves a seeded mix of erased and old words,
// and the same seed the same mix.
TEST(FlashModel, CutOperationsLeaveUndefinedWordsAndCheckBitFaults) {
  const auto cut_page = [](uint64_t seed) {
    FLASH_TypeDef regs{};
    sim::McuObserver quiet;
    sim::FlashTiming timing;
    timing.cut_seed = seed;
    sim::Flash flash(regs, quiet, timing, std::nullopt);
    const std::vector<uint8_t> zeros(sim::Flash::kPageSize, 0x00);
    flash.program_with_probe(ParameterArea::kStart, zeros);
    flash.unlock(FLASH_KEY1);
    flash.unlock(FLASH_KEY2);
    flash.start_page_erase(62, Instant{});
    flash.reset(Instant{} + kErase / 2);
    EXPECT_EQ(flash.erase_count(62), 1U);
    int erased = 0;
    int old = 0;
    for (uint32_t dw = 0; dw < sim::Flash::kPageSize; dw += 8) {
      const auto bytes = flash.page(62).subspan(dw, 8);
      erased += std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
      old += std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0x00; });
    }
    EXPECT_GT(erased, 40);
    EXPECT_GT(old, 20);
    EXPECT_LT(erased + old, 256) << "some words half erased";
    return std::vector<uint8_t>(flash.page(62).begin(), flash.page(62).end());
  };
  EXPECT_EQ(cut_page(5), cut_page(5));
  EXPECT_NE(cut_page(5), cut_page(6));

  FLASH_TypeDef regs{};
  sim::McuObserver quiet;
  sim::Flash flash(regs, quiet, sim::FlashTiming{}, std::nullopt);
  flash.unlock(FLASH_KEY1);
  flash.unlock(FLASH_KEY2);
  regs.CR = regs.CR | FLASH_CR_PG;
  ASSERT_EQ(flash.program_double_word(ParameterArea::kStart, 0, Instant{}), 0U);
  flash.reset(Instant{} + kProgram / 2);
  EXPECT_TRUE(flash.ecc_fault(ParameterArea::kStart + 4));
  EXPECT_FALSE(flash.ecc_fault(ParameterArea::kStart + 8));
  flash.unlock(FLASH_KEY1);
  flash.unlock(FLASH_KEY2);
  EXPECT_EQ(flash.program_double_word(ParameterArea::kStart, 0, Instant{}), sim::kFlashSr_Progerr);
}

// --- the core stalls while the flash works ----------------------------------------------------

// While the record moves to an erased page (22 ms) nothing runs: the bytes of a frame sent without
// waiting for the answer overwrite each other in the one-byte reception cell and the frame is lost;
// the answer to the first frame comes after the write. A terminal that waits for each answer loses
// nothing.
TEST(FlashStall, ATerminalSendingIntoARecordWriteLosesItsFrameOneThatWaitsDoesNot) {
  sim::Board board;
  prepare(board, Start::ConfiguredPageFull);
  board.power_on();
  ASSERT_TRUE(board.run_until([&] { return banner_done(board); }, sim::cycles(1s)));
  FrameProcessing processing(board);
  ASSERT_EQ(processing.process("0"), "config mode enabled\r\n");
  processing.terminal().send_frame("61");
  processing.terminal().send_frame("12");
  ASSERT_TRUE(processing.await_answer());
  board.run_for(300ms);
  EXPECT_EQ(processing.terminal().take_answer(), "RFID detection disabled\r\n");
  EXPECT_EQ(live_record(board)[1], 1) << "ground-fault monitoring stays as it was";
  ASSERT_EQ(processing.flash().erases.size(), 1U);
  EXPECT_GT(board.sent().back().start, processing.flash().erases.front());

  EXPECT_EQ(processing.process("12"), "GFD detection disabled\r\n");
  EXPECT_EQ(processing.process("62"), "RFID detection enabled\r\n");
  EXPECT_EQ(live_record(board)[0], 0);
  EXPECT_EQ(live_record(board)[1], 0);
}

// No interrupt is entered while the flash erases: the tick and the timers wait, so the millisecond
// count falls behind by about the erase time.
TEST(FlashStall, NoInterruptIsTakenDuringAnErase) {
  sim::Board board;
  FlashLog flash;
  board.add_observer(flash);
  InterruptLog interrupts(board);
  board.power_on();
  ASSERT_TRUE(board.run_until([&] { return banner_done(board); }, sim::cycles(1s)));
  ASSERT_EQ(flash.erases.size(), 1U);
  const Instant end = flash.erases.front();
  for (int exception = 0; exception < sim::kExceptionCount; ++exception) {
    for (const Instant t : interrupts.of(exception)) {
      EXPECT_FALSE(t > end - kErase && t < end) << "exception " << exception;
    }
  }
  const double behind = ms(board.now()) - board.mcu().ticks();
  EXPECT_GT(behind, 20.0);
}

}  // namespace
