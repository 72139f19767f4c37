// Configuration commands: every row of the command table with its exact answer and its effect on
// the record, the level argument as decimal text, tag enrolment from fixed frame positions, the
// record write after every frame, and a terminal that sends without waiting for answers.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "serial_support.h"

namespace {

using namespace test;

constexpr Cycles kCharacter{50000};  // 10 bits at 9600 baud

std::vector<uint8_t> stored_form(const Record& record) {
  const auto bytes = record.bytes();
  return {bytes.begin(), bytes.end()};
}

uint16_t level_c(const std::array<uint8_t, 40>& record) {
  return static_cast<uint16_t>(record[6] | (record[7] << 8));
}

struct CommandCase {
  const char* name;
  std::string body;  // between '*' and '#'
  std::string answer;
  std::function<void(Record&)> effect;    // what the command changes in the stored record
  std::function<void(Record&)> prepared;  // the stored record before the command, if not default
};

void PrintTo(const CommandCase& c, std::ostream* os) {
  *os << "*" << c.body << "#";
}

class CommandTable : public ::testing::TestWithParam<CommandCase> {};

// One frame in configuration mode: the exact answer, the live record changed as the row says, and
// one write that stores it if it changed, none otherwise.
TEST_P(CommandTable, AnswersExactlyChangesItsFieldsAndStoresTheRecordOnce) {
  const CommandCase& c = GetParam();
  Record before;
  if (c.prepared) {
    c.prepared(before);
  }
  sim::Board board;
  start_in_boot_window(board, before);
  FrameProcessing processing(board);

  EXPECT_EQ(processing.process(c.body), c.answer);

  Record after = before;
  if (c.effect) {
    c.effect(after);
  }
  EXPECT_EQ(live_record(board), after.bytes());
  EXPECT_EQ(page_record(board), stored_form(after));
  EXPECT_EQ(processing.writes(), stored_form(after) == stored_form(before) ? 0 : 1);
  EXPECT_EQ(fw<uint8_t>(board, "cmdrxd"), 0);
  EXPECT_EQ(fw<uint8_t>(board, "configmode"), 1);
}

const auto kNoEffect = nullptr;

INSTANTIATE_TEST_SUITE_P(
    Rows, CommandTable,
    ::testing::Values(
        CommandCase{"ConfigMode", "0", "config mode enabled\r\n", kNoEffect, {}},
        CommandCase{"ConfigModeIgnoresSubCode", "05", "config mode enabled\r\n", kNoEffect, {}},
        CommandCase{"GfdEnable",
                    "11",
                    "GFD detection enabled\r\n",
                    [](Record& r) { r.gfd_enable = 1; },
                    {}},
        CommandCase{"GfdDisable", "12", "GFD detection disabled\r\n",
                    [](Record& r) { r.gfd_enable = 0; }, [](Record& r) { r.gfd_enable = 1; }},
        CommandCase{"GfdOther", "13", "Invalid command\r\n", kNoEffect, {}},
        CommandCase{"EnrolGun1",
                    "2ABCDEF123456",
                    "Added RFID GUN1: ABCDEF123456 \r\n",
                    [](Record& r) {
                      r.gun1_tag = tag_field(
                          "ABCDEF123456\0"
                          "0");
                    },
                    {}},
        CommandCase{"EnrolGun2",
                    "3ABCDEF123456",
                    "Added RFID GUN2: ABCDEF123456 \r\n",
                    [](Record& r) {
                      r.gun2_tag = tag_field(
                          "ABCDEF123456\0"
                          "0");
                    },
                    {}},
        // Exactly positions 2 to 13: a longer frame loses its tail; a shorter one takes its '#'
        // and what lies behind it (never written here, so NUL).
        CommandCase{"EnrolLongFrameKeepsTwelve",
                    "2ABCDEF123456XYZ",
                    "Added RFID GUN1: ABCDEF123456 \r\n",
                    [](Record& r) {
                      r.gun1_tag = tag_field(
                          "ABCDEF123456\0"
                          "0");
                    },
                    {}},
        CommandCase{"EnrolShortFrameTakesItsEnd",
                    "2ABC",
                    "Added RFID GUN1: ABC# \r\n",
                    [](Record& r) {
                      r.gun1_tag = tag_field(
                          "ABC#\0\0\0\0\0\0\0\0\0"
                          "0");
                    },
                    {}},
        CommandCase{
            "RemoveGun1", "41", "Removed RFID GUN1:  \r\n", [](Record& r) { r.gun1_tag = {}; }, {}},
        CommandCase{"ShowGun1Default", "42", "RFID GUN1: 00000000000000 \r\n", kNoEffect, {}},
        // A field without NUL prints its own 14 bytes, not the next field's.
        CommandCase{"ShowGun1WithoutNul", "42", "RFID GUN1: ABCDEFGHIJKLMN \r\n", kNoEffect,
                    [](Record& r) {
                      r.gun1_tag = tag_field("ABCDEFGHIJKLMN");
                      r.gun2_tag = tag_field("OPQRSTUVWXYZ12");
                    }},
        CommandCase{"RemoveOther", "43", "Invalid command\r\n", kNoEffect, {}},
        CommandCase{
            "RemoveGun2", "51", "Removed RFID GUN2:  \r\n", [](Record& r) { r.gun2_tag = {}; }, {}},
        CommandCase{"ShowGun2", "52", "RFID GUN2: TAG2TAG2TAG2 \r\n", kNoEffect,
                    [](Record& r) { r.gun2_tag = tag_field("TAG2TAG2TAG2"); }},
        CommandCase{"ShowGun2WithoutNul", "52", "RFID GUN2: OPQRSTUVWXYZ12 \r\n", kNoEffect,
                    [](Record& r) { r.gun2_tag = tag_field("OPQRSTUVWXYZ12"); }},
        CommandCase{"ShowOrRemoveGun2Other", "50", "Invalid command\r\n", kNoEffect, {}},
        CommandCase{"RfidBypass", "61", "RFID detection disabled\r\n",
                    [](Record& r) { r.rfid_bypass = 1; }, [](Record& r) { r.rfid_bypass = 0; }},
        CommandCase{"RfidRequired",
                    "62",
                    "RFID detection enabled\r\n",
                    [](Record& r) { r.rfid_bypass = 0; },
                    {}},
        CommandCase{"RfidOther", "6x", "Invalid command\r\n", kNoEffect, {}},
        CommandCase{
            "Levels", "72", "Stages A: 3650,B : 3150 ,C : 2710 ,D : 2100 \r\n", kNoEffect, {}},
        CommandCase{"LevelsUnranged", "72", "Stages A: 0,B : 65535 ,C : 7 ,D : 40000 \r\n",
                    kNoEffect,
                    [](Record& r) {
                      r.levels = {0, 65535, 7, 40000};
                    }},
        CommandCase{"ReadOther", "70", "Invalid command\r\n", kNoEffect, {}},
        CommandCase{"SetLevelA",
                    "81100",
                    "Stage A count updated\r\n",
                    [](Record& r) { r.levels[0] = 100; },
                    {}},
        CommandCase{"SetLevelB",
                    "82200",
                    "Stage B count updated\r\n",
                    [](Record& r) { r.levels[1] = 200; },
                    {}},
        CommandCase{"SetLevelC",
                    "83300",
                    "Stage C count updated\r\n",
                    [](Record& r) { r.levels[2] = 300; },
                    {}},
        CommandCase{"SetLevelD",
                    "84400",
                    "Stage D count updated\r\n",
                    [](Record& r) { r.levels[3] = 400; },
                    {}},
        CommandCase{"SetLevelNoDigits", "81", "Invalid command\r\n", kNoEffect, {}},
        CommandCase{"SetLevelOther", "85123", "Invalid command\r\n", kNoEffect, {}},
        CommandCase{"EmptyFrame", "", "Invalid command\r\n", kNoEffect, {}},
        CommandCase{"UnknownCommand", "91", "Invalid command\r\n", kNoEffect, {}}),
    [](const ::testing::TestParamInfo<CommandCase>& row) { return row.param.name; });

// The CP readings as the sampling leaves them: set on the lines and in the variables, so the
// answer does not depend on when the last sample was taken.
TEST(ReadCpCounts, AnswersWithoutLineEndSoTheNextAnswerFollowsOnTheSameLine) {
  sim::Board board;
  board.set_analog_input(
      [](int channel, Instant) -> uint16_t { return channel == 0 ? 1234 : 4000; });
  start_in_boot_window(board);
  FrameProcessing processing(board);
  fw<volatile uint16_t>(board, "cp_val") = 1234;
  fw<volatile uint16_t>(board, "cp_val_2") = 4000;

  sim::ServiceTerminal screen(board);  // the terminal's screen over both answers

  EXPECT_EQ(processing.process("71"), "gun1 Cp count: 1234 , gun2 cp count: 4000 ");
  processing.terminal().send_frame("72");
  EXPECT_EQ(screen.await_line(sim::cycles(200ms)),
            "gun1 Cp count: 1234 , gun2 cp count: 4000 "
            "Stages A: 3650,B : 3150 ,C : 2710 ,D : 2100 \r\n");
  board.run_for(100ms);
  EXPECT_EQ(processing.writes(), 0);  // reading changes nothing, so nothing is stored
}

struct LevelCase {
  const char* name;
  std::string text;                // after the sub-code
  std::optional<uint16_t> stored;  // none: refused
};

void PrintTo(const LevelCase& c, std::ostream* os) {
  *os << c.text;
}

class LevelArgument : public ::testing::TestWithParam<LevelCase> {};

// A level is whole decimal text within the converter's 0 to 4095. Anything else is refused as an
// invalid command and the stored level stays; the record is stored only when the level changed.
TEST_P(LevelArgument, IsTakenOnlyAsAWholeDecimalNumberInTheConvertersRange) {
  const LevelCase& c = GetParam();
  sim::Board board;
  start_in_boot_window(board);
  FrameProcessing processing(board);
  EXPECT_EQ(processing.process("83" + c.text),
            c.stored ? "Stage C count updated\r\n" : "Invalid command\r\n");
  EXPECT_EQ(level_c(live_record(board)), c.stored.value_or(2710));
  const auto live = live_record(board);
  EXPECT_EQ(page_record(board), std::vector<uint8_t>(live.begin(), live.end()));
  EXPECT_EQ(processing.writes(), c.stored && *c.stored != 2710 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LevelArgument,
    ::testing::Values(LevelCase{"Plain", "2710", 2710}, LevelCase{"Zero", "0", 0},
                      LevelCase{"Highest", "4095", 4095},
                      LevelCase{"LeadingWhiteSpace", " \t\n\v\f\r42", 42},
                      LevelCase{"Plus", "+15", 15}, LevelCase{"MinusZero", "-0", 0},
                      LevelCase{"LeadingZeros", "0000123", 123},
                      // The longest frame: 47 argument characters before its '#'.
                      LevelCase{"LongestFrame", std::string(44, '0') + "321", 321},
                      // Refused.
                      LevelCase{"LetterOForZero", "31O0", {}}, LevelCase{"Empty", "", {}},
                      LevelCase{"AboveTheRange", "4096", {}}, LevelCase{"MinusOne", "-1", {}},
                      LevelCase{"TrailingLetters", "12ab", {}},
                      LevelCase{"TrailingSpace", "2710 ", {}}, LevelCase{"SpaceInside", "3 4", {}},
                      LevelCase{"NoDigits", "ab", {}}, LevelCase{"SignOnly", "-", {}},
                      LevelCase{"TwoSigns", "+-3", {}}, LevelCase{"SpaceAfterSign", "- 3", {}},
                      LevelCase{"Hex", "0x1F", {}}, LevelCase{"Above16Bits", "70000", {}},
                      LevelCase{"HugeNumber", "99999999999999999999999999", {}},
                      LevelCase{"LeadingZerosAboveTheRange", "0004096", {}}),
    [](const ::testing::TestParamInfo<LevelCase>& row) { return row.param.name; });

// A short enrolment frame takes the bytes an earlier, longer frame left behind its own '#'.
TEST(Enrolment, ShortFrameTakesItsEndAndTheOlderBytesBehindIt) {
  sim::Board board;
  start_in_boot_window(board);
  FrameProcessing processing(board);
  EXPECT_EQ(processing.process("0123456789ABCDEFG"), "config mode enabled\r\n");
  EXPECT_EQ(processing.process("2ABC"), "Added RFID GUN1: ABC#56789ABC \r\n");
  Record expected;
  expected.gun1_tag = tag_field(
      "ABC#56789ABC\0"
      "0");
  EXPECT_EQ(live_record(board), expected.bytes());
}

// Showing a tag reloads the record, so it prints what is stored, not what the live copy holds.
TEST(ShowTag, PrintsTheStoredTagAndRestoresTheLiveRecordFromIt) {
  Record stored;
  stored.gun1_tag = tag_field("STOREDTAG001");
  sim::Board board;
  start_in_boot_window(board, stored);
  FrameProcessing processing(board);
  auto& live = fw<std::array<uint8_t, 40>>(board, "configparameters");
  std::memcpy(&live[10], "LIVEONLY0000", 13);
  live[2] = 1;

  EXPECT_EQ(processing.process("42"), "RFID GUN1: STOREDTAG001 \r\n");
  EXPECT_EQ(live_record(board), stored.bytes());
}

// The changed record survives a power cycle: the next start-up loads it and does not rewrite it.
TEST(Persistence, NextStartUpAfterAPowerCycleLoadsTheChangedRecord) {
  sim::Board board;
  start_in_boot_window(board);
  {
    FrameProcessing processing(board);
    processing.process("62");
    processing.process("11");
    processing.process("841234");
    processing.process("3GUN2TAG00002");
    EXPECT_EQ(processing.writes(), 4);
  }
  Record changed;
  changed.rfid_bypass = 0;
  changed.gfd_enable = 1;
  changed.levels[3] = 1234;
  changed.gun2_tag = tag_field(
      "GUN2TAG00002\0"
      "0");
  ASSERT_EQ(page_record(board), stored_form(changed));

  FlashLog flash;
  board.add_observer(flash);
  board.power_cycle(sim::cycles(100ms));
  ASSERT_TRUE(board.run_until([&] { return banner_done(board); }, sim::cycles(1s)));
  EXPECT_EQ(fw<uint8_t>(board, "configmode"), 0);  // a fresh start, not a variable reset
  EXPECT_EQ(flash.reads.size(), 1U);
  EXPECT_TRUE(flash.erases.empty());
  EXPECT_EQ(live_record(board), changed.bytes());

  FrameProcessing processing(board);
  EXPECT_EQ(processing.process("52"), "RFID GUN2: GUN2TAG00002 \r\n");
  EXPECT_EQ(processing.process("72"), "Stages A: 3650,B : 3150 ,C : 2710 ,D : 1234 \r\n");
  board.remove_observer(flash);
}

// A terminal that does not wait for answers: the frame being processed works from its own copy,
// one frame completed meanwhile is processed next, and a frame that starts while that one still
// waits is dropped. A '*' inside it starts a frame of its own, as a '*' always does.
TEST(FrameDuringProcessing, NextFrameIsProcessedAfterTheCurrentOneAndAThirdIsDropped) {
  Record stored;
  stored.rfid_bypass = 0;
  sim::Board board;
  start_in_boot_window(board, stored);
  FrameProcessing processing(board);
  auto& terminal = processing.terminal();

  const Instant start = board.now();
  const Instant second_frame_end = start + 30 * kCharacter;
  terminal.send_frame("2AAAAAAAAAAAA");
  terminal.send_frame("3BBBBBBBBBBBB");
  // The '*' near its end arrives after the second frame has been taken: "*61#" is a frame of its
  // own, the rest of the third is dropped (taken, "*0..." would have been answered).
  terminal.send_frame("0" + std::string(40, 'x') + "*61");
  ASSERT_TRUE(processing.await_writes(3));
  board.run_for(300ms);

  EXPECT_EQ(terminal.take_answer(),
            "Added RFID GUN1: AAAAAAAAAAAA \r\nAdded RFID GUN2: BBBBBBBBBBBB \r\n"
            "RFID detection disabled\r\n");
  EXPECT_EQ(processing.writes(), 3);
  Record expected = stored;
  expected.rfid_bypass = 1;
  expected.gun1_tag = tag_field(
      "AAAAAAAAAAAA\0"
      "0");
  expected.gun2_tag = tag_field(
      "BBBBBBBBBBBB\0"
      "0");
  EXPECT_EQ(live_record(board), expected.bytes());
  // The second frame was complete while the first answer was still going out; its answer
  // follows the first frame's record write.
  const auto& sent = board.sent();
  ASSERT_GE(sent.size(), 89U);
  EXPECT_LT(second_frame_end, sent[sent.size() - 58].start);
  EXPECT_GT(sent[sent.size() - 57].start, processing.flash().programs.at(4));

  // Nothing stays stuck: the next frame is answered.
  EXPECT_EQ(processing.process("62"), "RFID detection enabled\r\n");
}

}  // namespace
