// The pseudo-terminal's pace: the station's bytes reach the client one character time apart by
// the wall clock, also after a byte that was written late.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "pty_bridge.h"
#include "station.h"

namespace {

using std::chrono::milliseconds;

TEST(PtyBridge, TimesTheNextByteFromWhenTheLastWasWritten) {
  sim::Station station;
  std::ostringstream log_text;
  evse::EventLog log(log_text, evse::EventLog::Format::Text);
  sim::Instant wall{};  // where the wall clock stands on the simulation's time line
  evse::PtyBridge bridge(station.board(), log, [&] { return wall; });
  const int client = ::open(bridge.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(bridge.follow_client());
  station.board().power_on();
  station.board().run_until(sim::Instant{sim::cycles(milliseconds{200})});  // the banner is out
  const sim::Cycles character = station.board().serial_bit_time() * 10;

  const auto written = [&] {
    char buffer[64];
    const ssize_t n = ::read(client, buffer, sizeof buffer);
    return n > 0 ? static_cast<int>(n) : 0;
  };
  // The simulation is ahead of the wall clock's last write; every byte is overdue.
  wall = station.board().now();
  bridge.forward_station_bytes();
  EXPECT_EQ(written(), 1);
  bridge.forward_station_bytes();
  EXPECT_EQ(written(), 0);  // not within a character time
  EXPECT_EQ(bridge.next_due(), wall + character);

  // This program was held up: the second byte goes out 5 ms late.
  wall += sim::cycles(milliseconds{5});
  bridge.forward_station_bytes();
  EXPECT_EQ(written(), 1);
  // The third is timed from that write, not from when the second was due.
  const sim::Instant second = wall;
  wall = second + character - sim::Cycles{1};
  bridge.forward_station_bytes();
  EXPECT_EQ(written(), 0);
  EXPECT_EQ(bridge.next_due(), second + character);
  wall = second + character;
  bridge.forward_station_bytes();
  EXPECT_EQ(written(), 1);
  ::close(client);
}

}  // namespace
