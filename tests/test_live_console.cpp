// The live terminal's own commands: `status` describes both guns and the station as they are,
// blinking lights included, and the quiet-lights filter says once that a light blinks.
#include <gtest/gtest.h>

#include <sstream>

#include "live_console.h"
#include "scenario.h"
#include "scenario_runner.h"
#include "station_panel.h"

namespace {

using std::chrono::milliseconds;

sim::Instant at_ms(int ms) {
  return sim::Instant{sim::cycles(milliseconds{ms})};
}

TEST(LiveStatus, DescribesBothGunsAndTheStation) {
  sim::Station station;
  std::ostringstream log_text;
  evse::EventLog log(log_text, evse::EventLog::Format::Text);
  evse::ScenarioRunner runner(station, log, nullptr);
  ASSERT_TRUE(runner
                  .run(evse::parse_scenario("0 gun1 vehicle B\n7s gun2 vehicle B\n9s gun1 vehicle "
                                            "C\n+0 emergency press\n+50ms end\n",
                                            "s"))
                  .empty());
  std::ostringstream out;
  evse::LiveConsole console(runner, out);
  ASSERT_TRUE(console.handle("status"));
  std::istringstream lines(out.str());
  std::string gun1, gun2, station_line, extra;
  std::getline(lines, gun1);
  std::getline(lines, gun2);
  std::getline(lines, station_line);
  EXPECT_FALSE(std::getline(lines, extra));
  EXPECT_EQ(gun1,
            "gun1: vehicle C, state C, pilot +6.0/-12.0 V, pwm 1009.02 Hz 52.48%, relay closed, "
            "light green, stop released");
  EXPECT_EQ(gun2,
            "gun2: vehicle B, state B, pilot +9.0/-12.0 V, pwm 1009.02 Hz 52.48%, relay open, "
            "light blinking blue, stop released");
  EXPECT_EQ(station_line,
            "station: 9.050 s, power on, boot window closed, buzzer silent, emergency pressed, "
            "ground fault clear, button1 released, watchdog resets 0");

  EXPECT_TRUE(console.handle("help"));
  EXPECT_NE(out.str().find("gunN vehicle A|B|C|D|E|F"), std::string::npos);
  EXPECT_FALSE(console.handle("gun1 vehicle A"));
  EXPECT_THROW(console.handle("status now"), evse::ScenarioError);
}

TEST(QuietLights, SaysOnceThatALightBlinksAndShowsWhatFollows) {
  struct Case {
    int ms;
    const char* source;
    const char* text;
    const char* written;  // nullptr: left out
  };
  const Case cases[] = {
      {80, "gun1", "light blue", "light blue"},
      {8000, "gun1", "light dark", "light dark"},
      {8500, "gun1", "light blue", "light blue"},  // one toggle back: not yet a blink
      {8600, "gun2", "light dark", "light dark"},  // the other gun keeps its own history
      {9000, "gun1", "light dark", "light blinking blue"},
      {9500, "gun1", "light blue", nullptr},
      {9700, "serial", "tx \"x\"", "tx \"x\""},
      {9800, "gun1", "light green", "light green"},  // the blink has ended
      {12000, "gun1", "light red+blue", "light red+blue"},
      {12400, "gun1", "light green", "light green"},  // slower than a blink: a change
      {13200, "gun1", "light red+blue", "light red+blue"},
  };
  evse::BlinkingLightsFilter filter;
  for (const Case& c : cases) {
    evse::Event event{at_ms(c.ms), c.source, c.text};
    const bool written = filter(event);
    EXPECT_EQ(written, c.written != nullptr) << c.ms;
    if (written) {
      EXPECT_EQ(event.text, c.written) << c.ms;
    }
  }
}

}  // namespace
