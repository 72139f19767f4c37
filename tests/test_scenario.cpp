// The scenario language: what it accepts, what it refuses (with the line), and how a run judges
// its expectations.
#include <gtest/gtest.h>

#include <sstream>

#include "scenario.h"
#include "scenario_runner.h"

namespace {

using evse::parse_scenario;
using evse::ScenarioError;

// One row of the table below. The name becomes the test's suffix, so it must be unique and hold
// only letters, digits and underscores.
struct BadScenario {
  const char* name;
  const char* source;
  const char* message;  // part of the error, after "file:line: "
};

class RefusedScenario : public ::testing::TestWithParam<BadScenario> {};

TEST_P(RefusedScenario, IsAnErrorNamingItsLine) {
  const BadScenario& bad = GetParam();
  try {
    parse_scenario(std::string("1s power on\n# a comment\n\n") + bad.source, "s.scn");
    FAIL() << "accepted: " << bad.source;
  } catch (const ScenarioError& error) {
    const std::string what = error.what();
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // check.
    EXPECT_EQ(what.rfind("s.scn:4: ", 0), 0U) << what;
    EXPECT_NE(what.find(bad.message), std::string::npos) << what;
  }
}

// Malformed and out-of-range values are separate rows: "40x0" is no number at all, while "5000" is
// one but lies above 4095.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedScenario,
    ::testing::Values(
        BadScenario{"unknown_command", "1s launch rocket", "unknown command 'launch'"},
        BadScenario{"bad_time", "1x power on", "bad time '1x'"},
        BadScenario{"negative_time", "-1s power on", "bad time"},
        BadScenario{"time_goes_back", "500ms power off", "time goes back"},
        BadScenario{"unterminated_string", "1s send \"*62#", "unterminated string"},
        BadScenario{"bad_number", "1s gun1 cp 40x0", "bad number for counts"},
        BadScenario{"number_out_of_range", "1s gun1 cp 5000", "between 0 and 4095"},
        BadScenario{"bad_vehicle", "1s gun1 vehicle G", "A, B, C, D, E or F"},
        BadScenario{"supply_out_of_range", "1s gun1 supply 9.9", "between 10 and 14 V"},
        BadScenario{"bad_supply", "1s gun1 supply 12V", "bad number for the supply"},
        BadScenario{"no_command", "1s", "needs a time and a command"},
        BadScenario{"bad_colour", "1s expect gun1 light pink", "unknown colour"},
        BadScenario{"bad_escape", "1s send \"\\q\"", "unknown escape"},
        BadScenario{"within_on_action", "1s power on within 2s", "only with expect"},
        BadScenario{"bad_duty", "1s expect gun1 pwm 1009Hz 52", "bad duty"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// An absolute time counts from the start, and a "+" time from the step before. The expected
// figures are at 48 cycles per microsecond: 7.5 s is 360,000,000, 250 ms adds 12,000,000 and 100
// us adds 4,800.
TEST(Scenario, TimesAreAbsoluteOrRelativeAndStringsTakeEscapes) {
  const auto scenario = parse_scenario(
      "7.5s gun1 vehicle C   # charge\n+250ms send \"\\x02AB\\\\\\\"#\\r\\n\"\n+100us end\n", "s");
  ASSERT_EQ(scenario.steps.size(), 3U);
  EXPECT_EQ(scenario.steps[0].at, sim::Instant{sim::Cycles{360'000'000}});
  EXPECT_EQ(scenario.steps[1].at, sim::Instant{sim::Cycles{372'000'000}});
  EXPECT_EQ(scenario.steps[2].at, sim::Instant{sim::Cycles{372'004'800}});
  const auto& send = std::get<evse::SendAction>(std::get<evse::Action>(scenario.steps[1].command));
  // The scenario's \x takes just two digits, though the A and B after it are hex digits too. C++
  // would read on through them, hence the split literal. The '#' inside the quotes starts no
  // comment.
  EXPECT_EQ(send.bytes, std::string("\x02"
                                    "AB\\\"#\r\n"));
  EXPECT_EQ(scenario.steps[1].line, 2);
}

TEST(Scenario, ExpectationsParseTheirValuesAndWindows) {
  const auto scenario = parse_scenario(
      "0 expect gun2 pwm 1009.02Hz 52.48% within 1.5s\n0 expect gun1 light green+blue\n"
      "0 expect gun1 state none\n",
      "s");
  // std::get throws if the step holds another kind, so a wrongly classified line fails the test
  // here.
  const auto& pwm =
      std::get<evse::PwmExpectation>(std::get<evse::Expectation>(scenario.steps[0].command));
  EXPECT_EQ(pwm.gun, 2);
  EXPECT_DOUBLE_EQ(pwm.hz, 1009.02);
  EXPECT_DOUBLE_EQ(pwm.percent, 52.48);
  EXPECT_EQ(scenario.steps[0].within, sim::Cycles{72'000'000});
  const auto& light =
      std::get<evse::LightExpectation>(std::get<evse::Expectation>(scenario.steps[1].command));
  EXPECT_FALSE(light.red);
  EXPECT_TRUE(light.green);
  EXPECT_TRUE(light.blue);
  // "none" is an expectation in its own right, kept as an empty state.
  EXPECT_FALSE(
      std::get<evse::StateExpectation>(std::get<evse::Expectation>(scenario.steps[2].command))
          .state);
}

TEST(ScenarioRun, FalseExpectationsAreReportedWithTheirLineAndWhatWasSeen) {
  const auto scenario = parse_scenario(
      "0 gun1 vehicle B\n"
      "1s expect gun1 relay closed\n"           // the boot window keeps it open
      "+0 expect serial \"device ON\\r\\n\"\n"  // holds
      "+0 expect serial \"device ON\"\n"        // consumed by the line before
      "+0 expect gun1 pwm on within 500ms\n"    // the window is still open
      "7s expect gun1 pwm on\n",
      "s.scn");
  sim::Station station;
  std::ostringstream out;
  evse::EventLog log(out, evse::EventLog::Format::Text);
  evse::ScenarioRunner runner(station, log, nullptr);
  const auto failures = runner.run(scenario);
  ASSERT_EQ(failures.size(), 3U) << out.str();
  EXPECT_EQ(failures[0], "s.scn:2: expect gun1 relay closed: seen open");
  EXPECT_EQ(failures[1], "s.scn:4: expect serial \"device ON\": seen \"\"");
  EXPECT_EQ(failures[2], "s.scn:5: expect gun1 pwm on within 500ms: seen off");
  // An expectation that holds appears only in the log, not among the failures.
  EXPECT_NE(out.str().find("ok s.scn:6: expect gun1 pwm on"), std::string::npos) << out.str();
}

}  // namespace
