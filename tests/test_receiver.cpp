// The serial receiver in the boot window: configuration mode entered by the first complete frame
// and only by it, frame length limits, reception errors inside a frame, and byte sequences of any
// kind, after which a well-formed frame must still work.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "serial_support.h"

namespace {

using namespace test;

bool pin_high(const sim::Board& board, sim::PinId pin) {
  return board.pin(pin) == sim::PinState::High;
}

// With both vehicles in state B and the RFID check bypassed, running gun controllers would start
// both square waves; in configuration mode nothing may start.
TEST(ConfigurationMode, FirstCompleteFrameInTheBootWindowHoldsTheStationThereForGood) {
  sim::Board board;
  board.set_analog_input([](int, Instant) -> uint16_t { return 3150; });
  start_in_boot_window(board);
  FrameProcessing processing(board);
  EXPECT_EQ(processing.process("0"), "config mode enabled\r\n");
  const Instant entered = board.now();

  board.run_for(8s);  // well past the window's end
  EXPECT_EQ(fw<uint8_t>(board, "configmode"), 1);
  EXPECT_EQ(fw<uint8_t>(board, "ui8fivesectimeout"), 0);
  EXPECT_EQ(fw<uint8_t>(board, "pwm_start_stop"), 0);
  EXPECT_EQ(fw<uint8_t>(board, "pwm_start_stop_1"), 0);
  EXPECT_TRUE(pin_high(board, sim::board_pins::kRelayGun1));
  EXPECT_TRUE(pin_high(board, sim::board_pins::kRelayGun2));
  EXPECT_LT(board.last_change(sim::board_pins::kPwmGun1), entered);
  EXPECT_LT(board.last_change(sim::board_pins::kPwmGun2), entered);
  EXPECT_EQ(board.watchdog_resets(), 0);
  // And it still takes commands.
  EXPECT_EQ(processing.process("62"), "RFID detection enabled\r\n");
}

// The window closes on time; the frame left open then swallows the first RFID frame, and from
// then on configuration frames are no commands while tags are taken.
TEST(ConfigurationMode, IncompleteFrameLetsTheBootWindowCloseAndNoFrameIsACommandAfterIt) {
  Record stored;
  stored.rfid_bypass = 0;
  stored.gun1_tag = tag_field("GUN1TAG00001");
  sim::Board board;
  start_in_boot_window(board, stored);
  FrameProcessing processing(board);
  auto& terminal = processing.terminal();
  terminal.send_raw("*62");
  ASSERT_TRUE(run_until_boot_window_closes(board));
  EXPECT_LT(ms(board.now()), 6600.0);
  EXPECT_EQ(fw<uint8_t>(board, "configmode"), 0);

  auto& gun1 = fw<std::array<volatile uint8_t, 4>>(board, "GUN1");
  const auto present_in_b = [&] {
    return send_and_handle(board, "\x02GUN1TAG00001\x03", [&] {
      fw<volatile uint8_t>(board, "CURRENT_STATE") = 1;  // B
      gun1[0] = 0;
      gun1[1] = 0;
      gun1[2] = 0;
    });
  };
  ASSERT_TRUE(present_in_b());
  EXPECT_EQ(gun1[0], 0);  // lost in the open frame

  terminal.send_frame("62");
  terminal.send_frame("0");
  board.run_for(300ms);
  EXPECT_EQ(fw<uint8_t>(board, "configmode"), 0);
  EXPECT_EQ(fw<uint8_t>(board, "cmdrxd"), 0);

  ASSERT_TRUE(present_in_b());
  EXPECT_EQ(gun1[0], 1);
  EXPECT_EQ(terminal.take_answer(), "");
  EXPECT_EQ(processing.writes(), 0);
  EXPECT_EQ(live_record(board), stored.bytes());
}

// Positions 51 to 59 of the frame buffer are never written.
bool frame_buffer_tail_untouched(sim::Board& board) {
  const auto& rxbuff = fw<std::array<uint8_t, 60>>(board, "rxbuff");
  return std::all_of(rxbuff.begin() + 51, rxbuff.end(), [](uint8_t b) { return b == 0; });
}

TEST(ConfigurationFrame, FiftyOneBytesAreTakenALongerFrameIsDroppedUpToTheNextStart) {
  sim::Board board;
  start_in_boot_window(board);
  FrameProcessing processing(board);
  auto& terminal = processing.terminal();

  const std::string longest = "*83" + std::string(44, '0') + "321#";
  ASSERT_EQ(longest.size(), 51U);
  terminal.send_raw(longest);
  ASSERT_TRUE(processing.await_answer());
  EXPECT_EQ(terminal.take_answer(), "Stage C count updated\r\n");

  // Its 51st byte is no '#': abandoned there; the rest, '*'-less, is dropped.
  const std::string too_long = "*84" + std::string(45, '0') + "555#";
  ASSERT_EQ(too_long.size(), 52U);
  terminal.send_raw(too_long + "62#");
  terminal.send_frame("72");
  ASSERT_TRUE(processing.await_answer());
  EXPECT_EQ(terminal.take_answer(), "Stages A: 3650,B : 3150 ,C : 321 ,D : 2100 \r\n");
  board.run_for(200ms);
  EXPECT_EQ(processing.writes(), 1);    // showing the levels changes nothing
  EXPECT_EQ(live_record(board)[0], 1);  // "62" was not taken
  EXPECT_TRUE(frame_buffer_tail_untouched(board));
}

// A '*' starts a frame wherever it comes. The frame whose '#' never came is abandoned, never
// merged into the next one (the older, writing "*62" with the read-only "*72#"), and the frame
// typed again after it is served.
TEST(ConfigurationFrame, StartByteInsideAFrameAbandonsItAndStartsTheNext) {
  sim::Board board;
  start_in_boot_window(board);
  FrameProcessing processing(board);
  auto& terminal = processing.terminal();
  terminal.send_raw("*62");
  EXPECT_EQ(processing.process("72"), "Stages A: 3650,B : 3150 ,C : 2710 ,D : 2100 \r\n");
  terminal.send_raw("*6");
  EXPECT_EQ(processing.process("72"), "Stages A: 3650,B : 3150 ,C : 2710 ,D : 2100 \r\n");
  terminal.send_raw("*11*0");
  EXPECT_EQ(processing.process("0"), "config mode enabled\r\n");
  board.run_for(200ms);
  EXPECT_EQ(terminal.take_answer(), "");  // one answer for each whole frame, none for the rest
  EXPECT_EQ(processing.writes(), 0);      // no abandoned write command was taken
  EXPECT_EQ(live_record(board), Record{}.bytes());
}

class ConfigurationReceptionError : public ::testing::TestWithParam<sim::SerialError> {};

// A frame that lost a byte is abandoned: taken as received it would be another command, or merge
// with the next frame. Its remaining bytes are dropped, and the next frame is read.
TEST_P(ConfigurationReceptionError, AbandonsTheFrameInProgress) {
  sim::Board board;
  start_in_boot_window(board);
  FrameProcessing processing(board);
  auto& terminal = processing.terminal();
  terminal.send_raw("*11");
  board.inject_serial_error(GetParam());
  terminal.send_raw("#");  // lost
  EXPECT_EQ(processing.process("72"), "Stages A: 3650,B : 3150 ,C : 2710 ,D : 2100 \r\n");

  terminal.send_raw("*81");
  board.inject_serial_error(GetParam());
  terminal.send_raw("9");  // lost
  terminal.send_raw("77#");
  ASSERT_TRUE(run_until_received(board));
  board.run_for(200ms);
  EXPECT_EQ(terminal.take_answer(), "");
  EXPECT_EQ(processing.writes(), 0);  // nothing was taken, so nothing stored
  EXPECT_EQ(processing.process("72"), "Stages A: 3650,B : 3150 ,C : 2710 ,D : 2100 \r\n");
  EXPECT_EQ(live_record(board), Record{}.bytes());  // ground-fault monitoring still off
}

INSTANTIATE_TEST_SUITE_P(Errors, ConfigurationReceptionError,
                         ::testing::Values(sim::SerialError::Framing, sim::SerialError::Noise,
                                           sim::SerialError::Overrun));

// The 50 characters of the longest answer, four five-digit levels from a stored record, leave
// whole.
TEST(ConfigurationMode, LongestAnswerLeavesWhole) {
  Record stored;
  stored.levels = {65535, 65535, 65535, 65535};
  sim::Board board;
  start_in_boot_window(board, stored);
  FrameProcessing processing(board);
  const std::string answer = processing.process("72");
  EXPECT_EQ(answer, "Stages A: 65535,B : 65535 ,C : 65535 ,D : 65535 \r\n");
  EXPECT_EQ(answer.size(), 50U);
}

// Configuration mode stops the gun controllers only: the pilot lines are still sampled and
// classified, with the levels as they are set, and the ground-fault input is still watched.
TEST(ConfigurationMode, SamplingClassificationAndGroundFaultMonitoringGoOn) {
  sim::Board board;
  uint16_t reading = 2900;  // in no window of the default levels and in no state's range
  board.set_analog_input([&](int, Instant) { return reading; });
  board.set_input(sim::board_pins::kGroundFault, false);
  start_in_boot_window(board);
  FrameProcessing processing(board);
  EXPECT_EQ(processing.process("0"), "config mode enabled\r\n");
  board.run_for(1500ms);
  EXPECT_EQ(processing.process("71"), "gun1 Cp count: 2900 , gun2 cp count: 2900 ");
  EXPECT_EQ(fw<uint8_t>(board, "CURRENT_STATE"), 10);  // still unclassified

  EXPECT_EQ(processing.process("822900"), "Stage B count updated\r\n");
  board.run_for(1500ms);  // eleven readings in the new window
  EXPECT_EQ(fw<uint8_t>(board, "CURRENT_STATE"), 1);
  EXPECT_EQ(fw<uint8_t>(board, "CURRENT_STATE_1"), 1);
  reading = 2700;
  board.run_for(300ms);
  EXPECT_EQ(processing.process("71"), "gun1 Cp count: 2700 , gun2 cp count: 2700 ");

  EXPECT_EQ(processing.process("11"), "GFD detection enabled\r\n");
  board.set_input(sim::board_pins::kGroundFault, true);
  board.run_for(150ms);
  EXPECT_EQ(fw<uint8_t>(board, "GFD_stop"), 1);
  board.set_input(sim::board_pins::kGroundFault, false);
  board.run_for(5ms);
  EXPECT_EQ(fw<uint8_t>(board, "GFD_stop"), 0);
}

// Random bytes, one in four of them a frame's start or end byte so that frames of every length
// and content come in, and one in four a command character.
std::string random_bytes(uint32_t seed, size_t count, std::string_view framing) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> kind(0, 7);
  std::uniform_int_distribution<int> any(0, 255);
  std::uniform_int_distribution<int> command('0', '9');
  std::string bytes(count, '\0');
  for (char& b : bytes) {
    switch (kind(random)) {
      case 0:
        b = framing[0];
        break;
      case 1:
        b = framing[1];
        break;
      case 2:
      case 3:
        b = static_cast<char>(command(random));
        break;
      default:
        b = static_cast<char>(any(random));
        break;
    }
  }
  return bytes;
}

class ByteSoup : public ::testing::TestWithParam<uint32_t> {};

// Frames of any content, most of them arriving faster than they are processed. A '#' then ends
// whatever frame is open, and well-formed frames are answered exactly.
TEST_P(ByteSoup, InTheBootWindowLeavesAStationThatAnswersTheNextFrames) {
  sim::Board board;
  start_in_boot_window(board);
  FrameProcessing processing(board);
  auto& terminal = processing.terminal();
  terminal.send_raw("*0#" + random_bytes(GetParam(), 3000, "*#") + "#");
  ASSERT_TRUE(run_until_received(board, sim::cycles(4s)));
  board.run_for(500ms);  // the last frames' answers and writes
  terminal.take_answer();

  EXPECT_EQ(processing.process("62"), "RFID detection enabled\r\n");
  EXPECT_EQ(processing.process("0"), "config mode enabled\r\n");
  EXPECT_EQ(live_record(board)[0], 0);
  EXPECT_EQ(fw<uint8_t>(board, "configmode"), 1);
  EXPECT_TRUE(frame_buffer_tail_untouched(board));
  EXPECT_EQ(board.watchdog_resets(), 0);
}

// After the window: an open frame is closed by an end byte, and the next frame is decided on.
TEST_P(ByteSoup, AfterTheBootWindowLeavesAStationThatTakesTheNextTag) {
  Record stored;
  stored.rfid_bypass = 0;
  stored.gun1_tag = tag_field("GUN1TAG00001");
  sim::Board board;
  start_in_operation(board, stored);
  board.send(random_bytes(GetParam(), 1000, "\x02\x03") + "\x03");
  ASSERT_TRUE(run_until_received(board, sim::cycles(2s)));

  auto& gun1 = fw<std::array<volatile uint8_t, 4>>(board, "GUN1");
  ASSERT_TRUE(send_and_handle(board, "\x02GUN1TAG00001\x03", [&] {
    fw<volatile uint8_t>(board, "CURRENT_STATE") = 1;  // B
    gun1[0] = 0;
    gun1[1] = 0;
    gun1[2] = 0;
  }));
  EXPECT_EQ(gun1[0], 1);  // authorized
  EXPECT_EQ(fw<uint8_t>(board, "configmode"), 0);
  EXPECT_EQ(board.watchdog_resets(), 0);
  EXPECT_TRUE(frame_buffer_tail_untouched(board));
}

INSTANTIATE_TEST_SUITE_P(Seeds, ByteSoup, ::testing::Values(1U, 2U, 3U));

}  // namespace
