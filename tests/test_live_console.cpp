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
  std::string gun1, gun2, station_line, settings, extra;
  std::getline(lines, gun1);
  std::getline(lines, gun2);
  std::getline(lines, station_line);
  std::getline(lines, settings);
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
  EXPECT_EQ(settings, "settings: ground-fault monitoring off, RFID bypassed (no tag needed)");

  EXPECT_TRUE(console.handle("help"));
  EXPECT_NE(out.str().find("gunN vehicle A|B|C|D|E|F"), std::string::npos);
  EXPECT_FALSE(console.handle("gun1 vehicle A"));
  EXPECT_THROW(console.handle("status now"), evse::ScenarioError);
}

// Live steps: each command at its instant, the station running in between.
class LiveSteps {
 public:
  LiveSteps() : log_(log_text_, evse::EventLog::Format::Text), runner_(station_, log_, nullptr) {
    runner_.perform(std::get<evse::Action>(evse::parse_command("power on")));
  }
  void at(int ms, const std::string& command) {
    runner_.advance_to(at_ms(ms));
    runner_.perform(std::get<evse::Action>(evse::parse_command(command)));
  }
  evse::PanelSnapshot panel(int ms) {
    runner_.advance_to(at_ms(ms));
    return evse::panel_snapshot(station_, runner_.watcher(), runner_.log().printed(),
                                runner_.last_tag());
  }

 private:
  sim::Station station_;
  std::ostringstream log_text_;
  evse::EventLog log_;
  evse::ScenarioRunner runner_;
};

// Tags needed, a tag enrolled for gun 1: the tag authorizes the plugged-in gun and, during the
// charge, stops it; an unknown tag changes nothing here.
TEST(LiveStatus, TellsWhatCameOfATag) {
  LiveSteps steps;
  steps.at(500, "send \"*62#\"");
  steps.at(1000, "send \"*2ABCDEF123456#\"");
  steps.at(1500, "power cycle");
  steps.at(2000, "gun1 vehicle B");
  steps.at(8500, "rfid ABCDEF123456");
  const evse::PanelSnapshot reading = steps.panel(8550);
  EXPECT_EQ(reading.tag_text, "tag ABCDEF123456 at 8.500 s: being read");
  EXPECT_TRUE(reading.tags_needed);
  EXPECT_FALSE(reading.ground_fault_monitored);
  const evse::PanelSnapshot authorized = steps.panel(8700);
  EXPECT_EQ(authorized.tag_text, "tag ABCDEF123456 at 8.500 s: gun 1 authorized");
  EXPECT_TRUE(authorized.guns[0].authorization.authorized);
  steps.at(9000, "gun1 vehicle C");
  steps.at(11000, "rfid 000000000000");
  EXPECT_EQ(steps.panel(11200).tag_text,
            "tag 000000000000 at 11.000 s: no change (gun 1 not authorized, gun 2 not "
            "authorized)");
  steps.at(12000, "rfid ABCDEF123456");
  const evse::PanelSnapshot stopped = steps.panel(12200);
  EXPECT_EQ(stopped.tag_text, "tag ABCDEF123456 at 12.000 s: gun 1 stopped");
  EXPECT_FALSE(stopped.guns[0].relay_closed);
  steps.at(12500, "power off");
  EXPECT_EQ(steps.panel(12600).tag_text, "tag ABCDEF123456 at 12.000 s: the station is off");
}

// A pilot lost during a charge is a pilot fault, with the buzzer's short bursts; off is off.
TEST(LiveStatus, TellsAPilotFaultAndAStationSwitchedOff) {
  LiveSteps steps;
  steps.at(0, "gun1 vehicle B");
  steps.at(7000, "gun1 vehicle C");
  steps.at(9000, "gun1 vehicle E");
  // The red's first blink: on at 9.49 s, dark at 9.99 s, on again at 10.49 s.
  const evse::PanelSnapshot fault = steps.panel(10600);
  EXPECT_TRUE(fault.guns[0].pilot_fault);
  EXPECT_FALSE(fault.guns[1].pilot_fault);
  EXPECT_FALSE(fault.guns[0].relay_closed);
  EXPECT_EQ(fault.buzzer_text, "sounding in bursts, 100 ms on, 100 ms off");
  EXPECT_EQ(fault.guns[0].light_text, "blinking red");
  EXPECT_NE(evse::status_lines(fault).find("gun1: vehicle E, state C, pilot fault, pilot "),
            std::string::npos)
      << evse::status_lines(fault);

  steps.at(10600, "power off");
  EXPECT_EQ(evse::status_lines(steps.panel(10700)),
            "gun1: vehicle E, state none, pilot +0.0/+0.0 V, pwm off, relay open, light dark, "
            "stop released\n"
            "gun2: vehicle A, state none, pilot +0.0/+0.0 V, pwm off, relay open, light dark, "
            "stop released\n"
            "station: 10.700 s, power off, boot window closed, buzzer silent, emergency "
            "released, ground fault clear, button1 released, watchdog resets 0\n");
}

// A light that toggles once and back blinks at once; the buzzer's bursts are told by their
// lengths, and its pattern stands while it goes on.
TEST(PanelPatterns, LightsAndBuzzerFromTheLog) {
  const std::vector<evse::Event> log = {
      {at_ms(1000), "gun1", "light blue"},  {at_ms(5000), "gun1", "light dark"},
      {at_ms(5500), "gun1", "light blue"},  {at_ms(6000), "buzzer", "sounding"},
      {at_ms(6499), "buzzer", "silent"},    {at_ms(7000), "buzzer", "sounding"},
      {at_ms(7100), "gun2", "light green"},
  };
  const std::array<bool, 3> blue{false, false, true};
  EXPECT_EQ(evse::light_description(log, 1, at_ms(5600), blue), "blinking blue");
  EXPECT_EQ(evse::light_description(log, 1, at_ms(6200), blue), "blue");  // it stopped
  EXPECT_EQ(evse::buzzer_description(log, at_ms(7100), true),
            "sounding in bursts, 500 ms on, 500 ms off");
  EXPECT_EQ(evse::buzzer_description(log, at_ms(7700), false), "silent");  // the pattern ended
  const std::vector<evse::Event> first_burst(log.begin(), log.begin() + 4);
  EXPECT_EQ(evse::buzzer_description(first_burst, at_ms(6100), true), "sounding");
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
      {14000, "buzzer", "sounding", "sounding"},
      {14099, "buzzer", "silent", "silent"},
      {14200, "buzzer", "sounding", "sounding in bursts, 100 ms on, 100 ms off"},
      {14299, "buzzer", "silent", nullptr},
      {14400, "buzzer", "sounding", nullptr},
      {14499, "buzzer", "silent", nullptr},
      {16000, "buzzer", "sounding", "sounding"},  // the bursts had ended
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
