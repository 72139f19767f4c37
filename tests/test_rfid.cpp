// RFID frames after the boot window: how the receiver cuts them out of the byte stream, which gun
// a tag matches, and what it does to that gun's charge; then the same on the whole station, with
// a vehicle on the line and the square wave and relay as the outcome.
#include <gtest/gtest.h>

#include <string>

#include "serial_support.h"
#include "station_support.h"

namespace {

using namespace test;

constexpr uint8_t kUnclassified = 10;
enum : uint8_t { kA, kB, kC, kD };

std::string frame(std::string_view tag) {
  return "\x02" + std::string(tag) + "\x03";
}

struct Flags {
  uint8_t authorized = 0;
  uint8_t started = 0;
  uint8_t stopped = 0;
  friend bool operator==(const Flags&, const Flags&) = default;
};

std::ostream& operator<<(std::ostream& os, const Flags& f) {
  return os << "{auth " << int{f.authorized} << ", start " << int{f.started} << ", stop "
            << int{f.stopped} << "}";
}

volatile ChargeRecord& gun_record(sim::Board& board, int gun) {
  return fw<volatile ChargeRecord>(board, gun == 1 ? "GUN1" : "GUN2");
}

Flags flags_of(sim::Board& board, int gun) {
  const volatile ChargeRecord& r = gun_record(board, gun);
  return {r.authentication_done, r.charging_start, r.charging_stop};
}

void set_flags(sim::Board& board, int gun, Flags f) {
  volatile ChargeRecord& r = gun_record(board, gun);
  r.authentication_done = f.authorized;
  r.charging_start = f.started;
  r.charging_stop = f.stopped;
  r.ocpp_authorization = 0;
}

struct Gun {
  uint8_t state;
  Flags before;
  Flags after;
};

struct RfidCase {
  const char* name;
  std::string bytes;  // what the reader line carries
  Gun gun1;
  Gun gun2;
  std::function<void(Record&)> tags = nullptr;  // the stored tags, if not the usual ones
};

void PrintTo(const RfidCase& c, std::ostream* os) {
  *os << c.name;
}

Record usual_tags() {
  Record stored;
  stored.rfid_bypass = 0;
  stored.gun1_tag = tag_field("GUN1TAG00001");
  stored.gun2_tag = tag_field("GUN2TAG00002");
  return stored;
}

class RfidDecision : public ::testing::TestWithParam<RfidCase> {};

// The guns' states and records are set at the instant the last byte is taken, and read right
// after it has been handled, so only the receiver and the decision act on them.
TEST_P(RfidDecision, ActsOnTheMatchingGunAsItsStateAndRecordSay) {
  const RfidCase& c = GetParam();
  Record stored = usual_tags();
  if (c.tags) {
    c.tags(stored);
  }
  sim::Board board;
  start_in_operation(board, stored);

  ASSERT_TRUE(send_and_handle(board, c.bytes, [&] {
    fw<volatile uint8_t>(board, "CURRENT_STATE") = c.gun1.state;
    fw<volatile uint8_t>(board, "CURRENT_STATE_1") = c.gun2.state;
    set_flags(board, 1, c.gun1.before);
    set_flags(board, 2, c.gun2.before);
  }));
  EXPECT_EQ(flags_of(board, 1), c.gun1.after);
  EXPECT_EQ(flags_of(board, 2), c.gun2.after);
  // The per-frame match flag never outlives the frame.
  EXPECT_EQ(gun_record(board, 1).ocpp_authorization, 0);
  EXPECT_EQ(gun_record(board, 2).ocpp_authorization, 0);
  EXPECT_TRUE(board.sent_text().ends_with("device ON\r\n"));  // nothing is ever answered
}

constexpr Flags kIdle{0, 0, 0};
constexpr Flags kAuthorized{1, 0, 0};
constexpr Flags kPilotOn{0, 1, 0};
constexpr Flags kAuthorizedPilotOn{1, 1, 0};
constexpr Flags kStopRequested{1, 1, 1};
constexpr Flags kStopped{0, 0, 1};
constexpr Flags kStoppedAuthorized{1, 0, 1};

INSTANTIATE_TEST_SUITE_P(
    Frames, RfidDecision,
    ::testing::Values(
        // Gun 1's tag.
        RfidCase{"Gun1TagInBAuthorizes",
                 frame("GUN1TAG00001"),
                 {kB, kIdle, kAuthorized},
                 {kB, kIdle, kIdle}},
        RfidCase{"Gun1TagWhileChargingRequestsTheStop",
                 frame("GUN1TAG00001"),
                 {kC, kPilotOn, kStopRequested},
                 {kC, kPilotOn, kPilotOn}},
        RfidCase{"Gun1TagInCAfterTheStopChangesNothing",
                 frame("GUN1TAG00001"),
                 {kC, kStoppedAuthorized, kStoppedAuthorized},
                 {kA, kIdle, kIdle}},
        RfidCase{"Gun1TagInBWithPilotOnChangesNothing",
                 frame("GUN1TAG00001"),
                 {kB, kPilotOn, kPilotOn},
                 {kA, kIdle, kIdle}},
        RfidCase{"Gun1TagInBAfterAStopAuthorizesOnly",
                 frame("GUN1TAG00001"),
                 {kB, kStopped, kStoppedAuthorized},
                 {kA, kIdle, kIdle}},
        RfidCase{"Gun1TagInAChangesNothing",
                 frame("GUN1TAG00001"),
                 {kA, kIdle, kIdle},
                 {kB, kIdle, kIdle}},
        RfidCase{"Gun1TagInDChangesNothing",
                 frame("GUN1TAG00001"),
                 {kD, kPilotOn, kPilotOn},
                 {kB, kIdle, kIdle}},
        RfidCase{"Gun1TagUnclassifiedChangesNothing",
                 frame("GUN1TAG00001"),
                 {kUnclassified, kIdle, kIdle},
                 {kB, kIdle, kIdle}},
        // Gun 2's tag: gun 2's own state decides, gun 1 is left alone.
        RfidCase{"Gun2TagInBAuthorizes",
                 frame("GUN2TAG00002"),
                 {kB, kIdle, kIdle},
                 {kB, kIdle, kAuthorized}},
        RfidCase{"Gun2TagWhileChargingRequestsTheStop",
                 frame("GUN2TAG00002"),
                 {kC, kPilotOn, kPilotOn},
                 {kC, kPilotOn, kStopRequested}},
        RfidCase{"Gun2TagInAChangesNothing",
                 frame("GUN2TAG00002"),
                 {kB, kIdle, kIdle},
                 {kA, kIdle, kIdle}},
        // Tags that match neither gun withdraw both authorizations and nothing else.
        RfidCase{"UnknownTagWithdrawsBothAuthorizations",
                 frame("SOMEOTHERTAG"),
                 {kB, kAuthorizedPilotOn, kPilotOn},
                 {kC, kStoppedAuthorized, kStopped}},
        RfidCase{"DefaultRecordMatchesNotEvenTwelveZeros",
                 frame("000000000000"),
                 {kB, kAuthorized, kIdle},
                 {kB, kAuthorized, kIdle},
                 [](Record& r) {
                   r.gun1_tag = Record{}.gun1_tag;
                   r.gun2_tag = Record{}.gun2_tag;
                 }},
        RfidCase{"RemovedTagMatchesNoEmptyTag",
                 frame(std::string(1, '\0') + "XXXXXXXXXXX"),
                 {kB, kAuthorized, kIdle},
                 {kB, kAuthorized, kIdle},
                 [](Record& r) { r.gun1_tag = {}; }},
        RfidCase{"TagOfGun1LongerThanAStoredShortTagDoesNotMatch",
                 frame("GUN1XXXXXXXX"),
                 {kB, kAuthorized, kIdle},
                 {kB, kIdle, kIdle},
                 [](Record& r) { r.gun1_tag = tag_field("GUN1"); }},
        // Matching rules.
        RfidCase{"TagEnrolledForBothActsOnGun1Only",
                 frame("SAMETAG00000"),
                 {kB, kIdle, kAuthorized},
                 {kB, kIdle, kIdle},
                 [](Record& r) {
                   r.gun1_tag = tag_field("SAMETAG00000");
                   r.gun2_tag = tag_field("SAMETAG00000");
                 }},
        RfidCase{"NulAmongTheTagBytesEndsTheTag",
                 frame("GUN1" + std::string(1, '\0') + "XXXXXXX"),
                 {kB, kIdle, kAuthorized},
                 {kB, kIdle, kIdle},
                 [](Record& r) { r.gun1_tag = tag_field("GUN1"); }},
        // How the receiver cuts frames out of the byte stream.
        RfidCase{"BytesBeforeTheStartAreDropped",
                 "xy\x03z" + frame("GUN1TAG00001"),
                 {kB, kIdle, kAuthorized},
                 {kB, kIdle, kIdle}},
        RfidCase{"SecondStartInsideAFrameIsATagByte",
                 frame("AB\x02"
                       "DEFGHIJKL"),
                 {kB, kIdle, kAuthorized},
                 {kB, kIdle, kIdle},
                 [](Record& r) {
                   r.gun1_tag = tag_field(
                       "AB\x02"
                       "DEFGHIJKL");
                 }},
        // Frames of the wrong length fail the frame test: no gun changes, not even the
        // withdrawal an unknown tag would make.
        RfidCase{"ThirteenTagBytesFail",
                 frame("GUN1TAG00001X"),
                 {kB, kIdle, kIdle},
                 {kB, kAuthorized, kAuthorized}},
        RfidCase{"FourteenTagBytesFail",
                 frame("GUN1TAG00001XY"),
                 {kB, kIdle, kIdle},
                 {kB, kAuthorized, kAuthorized}},
        RfidCase{"FifteenTagBytesFail",
                 frame("GUN1TAG00001XYZ"),
                 {kB, kIdle, kIdle},
                 {kB, kAuthorized, kAuthorized}},
        RfidCase{"ElevenTagBytesOnAFreshBufferFail",
                 frame("GUN1TAG0000"),
                 {kB, kIdle, kIdle},
                 {kB, kAuthorized, kAuthorized}},
        // The 17th byte of a frame that is not its end abandons it, even a start byte; what
        // follows is dropped up to the next start byte.
        RfidCase{"SeventeenthByteAbandonsTheFrame",
                 "\x02" + std::string(15, 'a') + frame("GUN1TAG00001"),
                 {kB, kIdle, kIdle},
                 {kB, kAuthorized, kAuthorized}},
        // More than sixteen bytes after a start byte: the frame is abandoned at its 17th byte,
        // and the next frame is read.
        RfidCase{"TagAfterAnOverlongFrameIsRead",
                 "\x02" + std::string(16, 'a') + frame("GUN1TAG00001"),
                 {kB, kIdle, kAuthorized},
                 {kB, kIdle, kIdle}},
        // A short frame after a full one still finds the older end byte at position 13, yet it
        // did not arrive whole: it fails, so it withdraws nothing as an unknown tag would.
        RfidCase{"ShortFrameAfterAFullOneFails",
                 frame("ZZZZZZZZZZZZ") + frame("GUN1TAG0001"),
                 {kB, kAuthorized, kAuthorized},
                 {kB, kAuthorized, kAuthorized}}),
    [](const ::testing::TestParamInfo<RfidCase>& row) { return row.param.name; });

class RfidReceptionError : public ::testing::TestWithParam<sim::SerialError> {};

// A reception error abandons the frame in progress, wherever the lost byte was, even with a good
// frame's end byte still at position 13; the next frame is read.
TEST_P(RfidReceptionError, AbandonsTheFrameInProgress) {
  sim::Board board;
  start_in_operation(board, usual_tags());
  const auto in_b = [&](Flags flags) {
    return [&board, flags] {
      fw<volatile uint8_t>(board, "CURRENT_STATE") = kB;
      set_flags(board, 1, flags);
    };
  };
  board.send(frame("GUN2TAG00002"));
  board.send("\x02GUN1TAG");
  board.inject_serial_error(GetParam());
  board.send("0");  // lost
  ASSERT_TRUE(send_and_handle(board, "0001\x03", in_b(kAuthorized)));
  EXPECT_EQ(flags_of(board, 1), kAuthorized);  // not withdrawn as an unknown tag

  board.send("\x02GUN1TAG00001");
  board.inject_serial_error(GetParam());
  board.send("X");  // lost
  ASSERT_TRUE(send_and_handle(board, "\x03", in_b(kIdle)));
  EXPECT_EQ(flags_of(board, 1), kIdle);

  ASSERT_TRUE(send_and_handle(board, frame("GUN1TAG00001"), in_b(kIdle)));
  EXPECT_EQ(flags_of(board, 1), kAuthorized);
}

INSTANTIATE_TEST_SUITE_P(Errors, RfidReceptionError,
                         ::testing::Values(sim::SerialError::Framing, sim::SerialError::Noise,
                                           sim::SerialError::Overrun));

// The address sanitizer puts guard zones behind the firmware's arrays and stops at any write
// into them; the plain build checks the bytes behind the frame buffer itself.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kGuardZones = true;
#elif defined(__has_feature)
constexpr bool kGuardZones = __has_feature(address_sanitizer);
#else
constexpr bool kGuardZones = false;
#endif

// The 16th and 17th bytes of an overlong frame are counted, not stored: the frame buffer holds
// positions 0 to 14, and whatever lies behind it never takes their values.
TEST(RfidFrame, OverlongFrameNeverWritesPastItsBuffer) {
  sim::Board board;
  start_in_operation(board, usual_tags());
  const volatile uint8_t* const behind =
      fw<std::array<volatile uint8_t, 15>>(board, "id").data() + 15;
  const auto byte_at = [&](size_t offset) { return kGuardZones ? uint8_t{0} : behind[offset]; };
  const auto in_b = [&] {
    fw<volatile uint8_t>(board, "CURRENT_STATE") = kB;
    set_flags(board, 1, kIdle);
  };
  constexpr uint8_t kSixteenth = 0xA5;
  constexpr uint8_t kSeventeenth = 0x03;  // the only 17th byte that goes to a store at all
  board.send("\x02GUN1TAG00001\x03" + std::string(1, '\x02') + std::string(14, 'b'));
  ASSERT_TRUE(run_until_received(board));
  const uint8_t before_sixteenth = byte_at(0);
  ASSERT_TRUE(send_and_handle(board, std::string(1, static_cast<char>(kSixteenth)), in_b));
  if (before_sixteenth != kSixteenth) {
    EXPECT_NE(byte_at(0), kSixteenth);
  }
  const uint8_t before_seventeenth = byte_at(1);
  ASSERT_TRUE(send_and_handle(board, std::string(1, static_cast<char>(kSeventeenth)), in_b));
  if (before_seventeenth != kSeventeenth) {
    EXPECT_NE(byte_at(1), kSeventeenth);
  }
  EXPECT_EQ(flags_of(board, 1), kIdle);  // no decision on it
  EXPECT_EQ(fw<uint8_t>(board, "startFrame"), 0);
  ASSERT_TRUE(send_and_handle(board, frame("GUN1TAG00001"), in_b));
  EXPECT_EQ(flags_of(board, 1), kAuthorized);
}

// --- the whole station ----------------------------------------------------------------------

class TagOnStation : public ::testing::Test {
 protected:
  void SetUp() override { start_in_operation(station_.board(), usual_tags()); }

  // Plugs a vehicle in and waits until the gun has seen state B.
  void plug_in(int gun) {
    station_.set_vehicle(gun, VehicleState::B);
    ASSERT_TRUE(wait_for(
        station_, [&] { return cp_state(station_, gun) == kB; }, sim::cycles(2s)));
  }

  // Presents a tag and waits until the reader's frame has been handled.
  void present(std::string_view tag) {
    reader_.present(tag);
    ASSERT_TRUE(run_until_received(station_.board()));
  }

  Station station_;
  sim::RfidReader reader_{station_.board()};
};

TEST_F(TagOnStation, EnrolledTagStartsTheSquareWaveAndTheSameTagEndsTheCharge) {
  plug_in(1);
  station_.board().run_for(500ms);
  EXPECT_FALSE(square_wave_on(station_, 1));

  present("GUN1TAG00001");
  const Instant presented = station_.board().now();
  ASSERT_TRUE(wait_for(
      station_, [&] { return square_wave_on(station_, 1); }, sim::cycles(10ms)));
  std::printf("[ figures  ] tag handled to square wave on: %.3f ms\n",
              ms(station_.board().now() - presented));
  EXPECT_FALSE(square_wave_on(station_, 2));

  station_.set_vehicle(1, VehicleState::C);
  ASSERT_TRUE(wait_for(
      station_, [&] { return station_.relay_closed(1); }, sim::cycles(1s)));

  present("GUN1TAG00001");
  const Instant stop = station_.board().now();
  ASSERT_TRUE(wait_for(
      station_, [&] { return !station_.relay_closed(1); }, sim::cycles(10ms)));
  const double to_relay = ms(station_.board().now() - stop);
  ASSERT_TRUE(wait_for(
      station_, [&] { return !square_wave_on(station_, 1); }, sim::cycles(10ms)));
  const double to_wave_off = ms(station_.board().last_change(pins_of(1).pwm) - stop);
  EXPECT_LT(to_wave_off, ms(kPilotPeriod));
  std::printf(
      "[ figures  ] tag handled to relay open: %.3f ms, to last square-wave edge: %.3f ms\n",
      to_relay, to_wave_off);

  // The charge stays off until the vehicle is unplugged, whatever tags come.
  present("GUN1TAG00001");
  station_.board().run_for(1s);
  EXPECT_FALSE(station_.relay_closed(1));
  EXPECT_FALSE(square_wave_on(station_, 1));
}

TEST_F(TagOnStation, UnknownTagWithdrawsTheAuthorizationsOfBothGuns) {
  plug_in(1);
  plug_in(2);
  present("GUN1TAG00001");
  present("GUN2TAG00002");
  ASSERT_TRUE(wait_for(
      station_, [&] { return square_wave_on(station_, 1) && square_wave_on(station_, 2); },
      sim::cycles(10ms)));

  present("NOBODYSTAG00");
  ASSERT_TRUE(wait_for(
      station_, [&] { return !square_wave_on(station_, 1) && !square_wave_on(station_, 2); },
      sim::cycles(10ms)));
  // Withdrawn after the square wave started: the guns count as stopped until unplugged.
  station_.board().run_for(1s);
  EXPECT_FALSE(square_wave_on(station_, 1));
  EXPECT_FALSE(square_wave_on(station_, 2));
  EXPECT_EQ(record(station_, 1).charging_stop, 1);
  EXPECT_EQ(record(station_, 2).charging_stop, 1);
}

// From the terminal to the reader: a tag enrolled in configuration mode is stored, and after the
// next power-on the reader's frame carrying it starts that gun.
TEST(EnrolledTag, AuthorizesItsGunAfterTheNextStart) {
  Station station;
  Record stored;
  stored.rfid_bypass = 0;
  station.board().program_flash(kParameterPage, stored.bytes());
  station.board().power_on();
  ASSERT_TRUE(
      station.board().run_until([&] { return banner_done(station.board()); }, sim::cycles(1s)));
  {
    FrameProcessing processing(station.board());
    EXPECT_EQ(processing.process("3CARD-0000042"), "Added RFID GUN2: CARD-0000042 \r\n");
  }
  station.board().power_cycle(sim::cycles(1s));
  ASSERT_TRUE(
      station.board().run_until([&] { return banner_done(station.board()); }, sim::cycles(1s)));
  EXPECT_EQ(live_record(station.board())[24], 'C');        // loaded from the page
  fw<volatile uint8_t>(station, "ui8fivesectimeout") = 1;  // the window's end, without waiting
  station.set_vehicle(2, VehicleState::B);
  station.board().run_for(500ms);
  EXPECT_FALSE(square_wave_on(station, 2));

  sim::RfidReader reader(station.board());
  reader.present("CARD-0000042");
  ASSERT_TRUE(wait_for(
      station, [&] { return square_wave_on(station, 2); }, sim::cycles(100ms)));
  EXPECT_FALSE(square_wave_on(station, 1));
}

}  // namespace
