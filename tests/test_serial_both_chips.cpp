// The serial receiver and the record's store where the chip's timing decides, on the simulated
// chip and on the shipped image on the emulated chip: a sender that does not wait for answers
// while a store switches pages (the erase stalls the core for 22 ms and received bytes overwrite
// each other in the one-byte cell), bytes the line flagged, a line error while an answer leaves,
// and a store that fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "serial_support.h"

namespace {

using namespace test;
using sim::ParameterArea;
using sim::RecordBytes;

enum class ChipKind { Simulated, Emulated };

std::string chip_name(const ::testing::TestParamInfo<ChipKind>& info) {
  return info.param == ChipKind::Simulated ? "SimulatedChip" : "EmulatedChip";
}

std::unique_ptr<sim::Board> make_board(ChipKind kind) {
  sim::BoardSettings settings;
  if (kind == ChipKind::Emulated) {
    settings.chip_image = EVSE_CHIP_IMAGE;
  }
  return std::make_unique<sim::Board>(settings);
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

uint8_t fw_byte(const sim::Board& board, const std::string& name) {
  return board.variable<uint8_t>(name);
}

RecordBytes live(const sim::Board& board) {
  return board.variable<RecordBytes>("configparameters");
}

// RFID required, ground-fault monitoring off: every command of the table below changes something
// or shows something.
Record station_record() {
  Record record;
  record.rfid_bypass = 0;
  return record;
}

// Powers the board with page 63 full of copies of `record` (so that the next change erases page
// 62, stalling the core) and runs it to its banner, inside the boot window.
void start_with_page_63_full(sim::Board& board, const Record& record) {
  for (uint32_t i = 0; i < ParameterArea::kSlotsPerPage; ++i) {
    board.program_flash(
        static_cast<uint32_t>(ParameterArea::kLegacyStart + i * ParameterArea::kSlotSize),
        ParameterArea::slot(record.bytes(), i + 1));
  }
  board.set_analog_input([](int, Instant) -> uint16_t { return 3650; });
  board.power_on();
  ASSERT_TRUE(board.run_until([&] { return banner_done(board); }, sim::cycles(1s)));
}

std::string levels_answer(const Record& record) {
  const auto& l = record.levels;
  return "Stages A: " + std::to_string(l[0]) + ",B : " + std::to_string(l[1]) +
         " ,C : " + std::to_string(l[2]) + " ,D : " + std::to_string(l[3]) + " \r\n";
}

// A frame as a sender puts it on the line, the answer it gets when it is taken whole, and what it
// does to the record.
struct Frame {
  std::string bytes;
  std::string answer;
  std::function<void(Record&)> effect = [](Record&) {};
};

template <size_t N>
void enrol(std::array<char, 14>& field, const char (&tag)[N]) {
  static_assert(N == 13);
  std::copy(tag, tag + 12, field.begin());
  field[12] = '\0';
}

Frame gfd_on() {
  return {"*11#", "GFD detection enabled\r\n", [](Record& r) { r.gfd_enable = 1; }};
}

// Which of `frames` the answers belong to, in order, each whole; nothing if the text is anything
// else (a cut answer, an answer to a frame nobody sent).
std::optional<std::vector<bool>> answered_frames(std::string_view text,
                                                 const std::vector<Frame>& frames) {
  std::vector<bool> answered(frames.size(), false);
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::string& answer = frames[i].answer;
    if (!answer.empty() && text.starts_with(answer)) {
      answered[i] = true;
      text.remove_prefix(answer.size());
    }
  }
  return text.empty() ? std::optional(answered) : std::nullopt;
}

struct SenderCase {
  const char* name;
  std::vector<Frame> frames;  // sent back to back after "*11#"
};

const std::vector<SenderCase>& sender_cases() {
  static const std::vector<SenderCase> cases = {
      // Seen on the shipped image: '*' of one frame and "123456789#" of another made "*123456789#",
      // which switched ground-fault monitoring off and stored it.
      {"TwoTagsMergingIntoAGroundFaultCommand",
       {{"*2AAAAAAAAAAAA#", "Added RFID GUN1: AAAAAAAAAAAA \r\n",
         [](Record& r) { enrol(r.gun1_tag, "AAAAAAAAAAAA"); }},
        {"*30A9123456789#", "Added RFID GUN2: 0A9123456789 \r\n",
         [](Record& r) { enrol(r.gun2_tag, "0A9123456789"); }}}},
      {"ConfigurationMode",
       {{"*0#", "config mode enabled\r\n"}, {"*0#", "config mode enabled\r\n"}}},
      {"GroundFaultOff",
       {{"*12#", "GFD detection disabled\r\n", [](Record& r) { r.gfd_enable = 0; }},
        {"*13#", "Invalid command\r\n"}}},
      {"EnrolGun2",
       {{"*3BBBBBBBBBBBB#", "Added RFID GUN2: BBBBBBBBBBBB \r\n",
         [](Record& r) { enrol(r.gun2_tag, "BBBBBBBBBBBB"); }}}},
      {"RemoveAndShowTags",
       {{"*41#", "Removed RFID GUN1:  \r\n", [](Record& r) { r.gun1_tag = {}; }},
        {"*52#", "RFID GUN2: 00000000000000 \r\n"},
        {"*51#", "Removed RFID GUN2:  \r\n", [](Record& r) { r.gun2_tag = {}; }},
        {"*42#", "RFID GUN1: 00000000000000 \r\n"}}},
      {"RfidBypass",
       {{"*61#", "RFID detection disabled\r\n", [](Record& r) { r.rfid_bypass = 1; }},
        {"*62#", "RFID detection enabled\r\n", [](Record& r) { r.rfid_bypass = 0; }}}},
      {"Readings",
       {{"*71#", "gun1 Cp count: 3650 , gun2 cp count: 3650 "},
        {"*72#", "Stages A: 3650,B : 3150 ,C : 2710 ,D : 2100 \r\n"}}},
      {"Levels",
       {{"*81 3600#", "Stage A count updated\r\n", [](Record& r) { r.levels[0] = 3600; }},
        {"*843000#", "Stage D count updated\r\n", [](Record& r) { r.levels[3] = 3000; }}}},
      // Tag frames mean nothing in the boot window, and no byte of theirs may join a command.
      {"TagFrames",
       {{"\x02GUN1TAG00001\x03", ""},
        {"\x02*12ABCDEFGH\x03", ""},
        {"*0#", "config mode enabled\r\n"}}},
  };
  return cases;
}

class SenderThatDoesNotWait : public ::testing::TestWithParam<std::tuple<ChipKind, size_t>> {};

// Every answer is a whole answer to a frame that was sent, in order; the record in force and the
// stored one are what exactly the answered frames make of it; and a terminal that waits for each
// answer is served at once afterwards.
TEST_P(SenderThatDoesNotWait, OverAPageSwitchTakesOnlyWholeFrames) {
  const auto [kind, index] = GetParam();
  const SenderCase& c = sender_cases()[index];
  auto board = make_board(kind);
  const Record start = station_record();
  start_with_page_63_full(*board, start);
  FrameProcessing processing(*board);

  std::vector<Frame> frames{gfd_on()};
  frames.insert(frames.end(), c.frames.begin(), c.frames.end());
  std::string stream;
  for (const Frame& f : frames) {
    stream += f.bytes;
  }
  processing.terminal().send_raw(stream);
  board->run_for(800ms);
  EXPECT_EQ(board->chip().flash_erase_count(62), 1U) << "the first store switches pages";

  const std::string text = processing.terminal().take_answer();
  const auto answered = answered_frames(text, frames);
  ASSERT_TRUE(answered.has_value()) << "answers to frames nobody sent: " << text;
  EXPECT_TRUE((*answered)[0]) << "the first frame reaches an idle station";
  Record expected = start;
  for (size_t i = 0; i < frames.size(); ++i) {
    if ((*answered)[i]) {
      frames[i].effect(expected);
    }
  }
  EXPECT_EQ(live(*board), expected.bytes());
  EXPECT_EQ(board->stored_record(), std::optional(expected.bytes()));
  EXPECT_EQ(processing.process("72"), levels_answer(expected));
  EXPECT_EQ(board->watchdog_resets(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothChips, SenderThatDoesNotWait,
                         ::testing::Combine(::testing::Values(ChipKind::Simulated,
                                                              ChipKind::Emulated),
                                            ::testing::Range<size_t>(0, sender_cases().size())),
                         [](const auto& row) {
                           return chip_name({std::get<0>(row.param), row.index}) + "_" +
                                  sender_cases()[std::get<1>(row.param)].name;
                         });

class OnBothChips : public ::testing::TestWithParam<ChipKind> {};

// A byte lost to the line ends the frame in progress: "*813650#" whose '6' came flagged must not
// be taken as "*813#", whichever of the two interrupts runs first.
TEST_P(OnBothChips, AFlaggedOrLostByteAbandonsTheFrame) {
  auto board = make_board(GetParam());
  start_with_page_63_full(*board, station_record());
  FrameProcessing processing(*board);
  for (const auto error :
       {sim::SerialError::Framing, sim::SerialError::Noise, sim::SerialError::Overrun}) {
    processing.terminal().send_raw("*813");
    board->inject_serial_error(error);
    processing.terminal().send_raw("#");
    processing.terminal().send_raw("650#");
    board->run_for(100ms);
  }
  EXPECT_EQ(processing.terminal().take_answer(), "");
  EXPECT_EQ(processing.process("72"), levels_answer(station_record()));
  EXPECT_EQ(board->chip().flash_erase_count(62), 0U) << "nothing was stored";
}

// A line error while an answer leaves: the serial handler flushes only what was received, so the
// byte of the answer waiting in the transmit register still leaves.
TEST_P(OnBothChips, ALineErrorDuringAnAnswerDoesNotCutIt) {
  auto board = make_board(GetParam());
  start_with_page_63_full(*board, station_record());
  FrameProcessing processing(*board);
  processing.terminal().send_frame("72");
  board->run_for(15ms);  // the answer's 47 ms have begun
  for (int i = 0; i < 3; ++i) {
    board->inject_serial_error(sim::SerialError::Framing);
    processing.terminal().send_raw("x");
    board->run_for(7ms);
  }
  ASSERT_TRUE(processing.await_answer());
  EXPECT_EQ(processing.terminal().take_answer(), levels_answer(station_record()));
}

// A change that could not be stored is undone at once: it is not in force, and no later frame
// stores it or answers with its failure.
TEST_P(OnBothChips, AFailedStoreLeavesNothingOfTheChange) {
  auto board = make_board(GetParam());
  start_with_page_63_full(*board, station_record());
  board->fail_flash_program_at(1);  // the first double word in page 62, the only place left
  FrameProcessing processing(*board);
  EXPECT_EQ(processing.process("11"), "Flash write failed: not saved\r\n");
  EXPECT_EQ(live(*board), station_record().bytes());
  EXPECT_EQ(processing.process("71"), "gun1 Cp count: 3650 , gun2 cp count: 3650 ");
  EXPECT_EQ(processing.process("72"), levels_answer(station_record()));
  EXPECT_EQ(board->stored_record(), std::optional(station_record().bytes()));
  EXPECT_EQ(board->chip().flash_erase_count(62), 1U) << "only the failed change tried to store";
}

INSTANTIATE_TEST_SUITE_P(BothChips, OnBothChips,
                         ::testing::Values(ChipKind::Simulated, ChipKind::Emulated), chip_name);

// The emulated chip spends instruction time in its handlers. A flagged byte that lands while the
// core is in another handler at the same level (the pilot timer's, the sampling's, the converter's
// transfer) has both interrupts pending when that handler ends, and the transfer's, with the lower
// number, runs first: the receive callback meets the flagged byte before the error callback.
// Flagged '#'s land at phases spread over the pilot period, in the boot window: wherever one
// lands, "*813" + '#' + "650#" is never taken as "*813#".
TEST(EmulatedChip, AFlaggedEndByteAtAnyPhaseDoesNotEndTheFrame) {
  auto board = make_board(ChipKind::Emulated);
  start_with_page_63_full(*board, station_record());
  FrameProcessing processing(*board);
  constexpr int kTimer = sim::exception_number(TIM3_IRQn);
  constexpr int kTransfer = sim::exception_number(DMA1_Channel2_3_IRQn);
  constexpr int kSerial = sim::exception_number(USART1_IRQn);
  std::vector<std::pair<int, Instant>> entries;
  board->chip().set_interrupt_hook([&](int e, Instant at) {
    if (e == kTimer || e == kTransfer || e == kSerial) {
      entries.emplace_back(e, at);
    }
  });
  board->run_for(2ms);
  const auto timer =
      std::ranges::find_if(entries, [&](const auto& e) { return e.first == kTimer; });
  ASSERT_NE(timer, entries.end());
  const Instant period_start = timer->second;
  entries.clear();
  // 480 frames 10 ms and 25 cycles apart: 10 ms is no whole number of pilot periods (101 counts
  // of 471 cycles), so the '#'s land (mid stop bit) at phases spread over the period.
  constexpr Cycles kPeriod{471 * 101};
  constexpr int kFrames = 480;
  const Cycles bit = board->peer_bit_time();
  std::vector<Instant> landings;
  for (int k = 0; k < kFrames; ++k) {
    const Instant lands = period_start + kPeriod * 211 + (sim::cycles(10ms) + Cycles{25}) * k;
    const Instant hash_start = lands - bit * 19 / 2;
    board->chip().serial_input_at(bytes_of("*813"), hash_start - bit * 40);
    board->inject_serial_error(sim::SerialError::Framing);
    board->chip().serial_input_at(bytes_of("#"), hash_start);
    board->chip().serial_input_at(bytes_of("650#"), hash_start + bit * 10);
    landings.push_back(lands);
  }
  board->run_until(landings.back() + sim::cycles(10ms));
  board->chip().set_interrupt_hook(nullptr);

  int transfer_first = 0;
  for (const Instant lands : landings) {
    const auto after = std::ranges::find_if(
        entries, [&](const auto& e) { return e.second >= lands && e.first != kTimer; });
    ASSERT_NE(after, entries.end());
    transfer_first += after->first == kTransfer ? 1 : 0;
  }
  std::printf("the transfer's interrupt ran first for %d of %d flagged bytes\n", transfer_first,
              kFrames);
  EXPECT_GT(transfer_first, 0) << "the sweep must meet the handlers";
  EXPECT_EQ(processing.terminal().take_answer(), "");
  EXPECT_EQ(live(*board), station_record().bytes());
  EXPECT_EQ(fw_byte(*board, "configmode"), 0);
}

}  // namespace
