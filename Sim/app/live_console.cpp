/*
 * Answers the live terminal's questions and thins blinking out of the event log. A typed line goes
 * through console_query(), and handle() prints the answer or returns false, which leaves the line
 * to the caller. The filter works apart from that: it remembers the last two changes of each light
 * between calls, so it has to see the events in time order.
 */
#include "live_console.h"

#include <sstream>

#include "station_panel.h"

namespace evse {
namespace {

struct CommandHelp {
  const char* usage;
  const char* does;
};

// live_help() prints this table and nothing here parses it: a new row documents a command but does
// not make it work.
constexpr CommandHelp kCommands[] = {
    {"help", "this list"},
    {"status", "both guns and the station, one line each"},
    {"power on|off|cycle", "the supply"},
    {"gunN vehicle A|B|C|D|E|F",
     "the vehicle's state on gun N's pilot (E: shorted to earth, F: held at -12 V)"},
    {"gunN supply VOLTS", "the level of gun N's pilot generator (12 V; the standard allows 5 %)"},
    {"gunN cp COUNTS|auto", "force the raw converter reading, or back to the circuit"},
    {"gunN noise COUNTS", "noise of that amplitude on the reading"},
    {"gunN stop press|release", "gun N's stop button"},
    {"emergency press|release", "the emergency switch"},
    {"button1 press|release", "the user button"},
    {"gfd fault|clear", "the ground-fault input"},
    {"rfid TAG", "the reader presents TAG"},
    {"send \"BYTES\"", "bytes to the station's serial port (\\r \\n \\xHH \\\\ \\\")"},
    {"serial-error framing|noise|overrun", "the next byte received is lost to that error"},
    {"watchdog stall DURATION", "the main loop stops refreshing the watchdog (250ms, 1s)"},
    {"flash fail-program K", "the K-th double word of the next page write fails"},
    {"crystal fail|restore", "the crystal stops (the clock on it with it), or works again"},
    {"expect ... [within DURATION]", "an expectation, as in a scenario"},
    {"end", "stop the simulator"},
};

}  // namespace

std::string live_help() {
  std::ostringstream text;
  text << "commands (one per line, carried out at once):\n";
  for (const CommandHelp& command : kCommands) {
    text << "  " << command.usage;
    // Pads to a common column: "help" gets 34 spaces. A usage of 38 characters or more would get
    // none and run into its description.
    for (size_t width = std::string_view(command.usage).size(); width < 38; ++width) {
      text << ' ';
    }
    text << command.does << '\n';
  }
  return text.str();
}

std::optional<ConsoleQuery> console_query(const std::string& text) {
  std::istringstream words(text);
  std::string verb;
  std::string extra;
  // A blank line leaves both words empty and so counts as no query. The verb is tested before the
  // extra word, because other commands may well have more words.
  words >> verb >> extra;
  if (verb != "help" && verb != "status") {
    return std::nullopt;
  }
  if (!extra.empty()) {
    throw ScenarioError("'" + verb + "' takes nothing after it");
  }
  return verb == "help" ? ConsoleQuery::Help : ConsoleQuery::Status;
}

bool LiveConsole::handle(const std::string& text) {
  const auto query = console_query(text);
  if (!query) {
    return false;
  }
  if (*query == ConsoleQuery::Help) {
    out_ << live_help() << std::flush;
  } else {
    out_ << status_lines(panel_snapshot(runner_.station(), runner_.watcher(),
                                        runner_.log().printed(), runner_.last_tag()))
         << std::flush;
  }
  return true;
}

bool BlinkingLightsFilter::operator()(Event& event) {
  const bool buzzer = event.source == "buzzer";
  if (!buzzer &&
      (!event.text.starts_with("light ") || (event.source != "gun1" && event.source != "gun2"))) {
    return true;
  }
  Light& light = lights_[buzzer ? 2 : event.source == "gun1" ? 0 : 1];
  const std::string level = buzzer ? event.text : event.text.substr(6);
  // With green, off, green the third event equals previous[1], and both gaps must be within
  // kBlinkLevel. The first two events have already been shown by then; the third is reworded and
  // the fourth, off again, is hidden.
  const bool toggles_back = level == light.previous[1] && !light.previous[0].empty() &&
                            event.at - light.previous_at[0] <= kBlinkLevel &&
                            light.previous_at[0] - light.previous_at[1] <= kBlinkLevel;
  bool show = true;
  if (toggles_back && !light.blinking) {
    light.blinking = true;
    if (buzzer) {
      const sim::Cycles newer = event.at - light.previous_at[0];
      const sim::Cycles older = light.previous_at[0] - light.previous_at[1];
      // The sounding time goes first. For sounding at 0, silent at 100 ms and sounding at 200 ms,
      // the older gap is the sounding one; when the third event is the silent one, it is the newer
      // gap.
      event.text = level == "sounding" ? burst_text(older, newer) : burst_text(newer, older);
    } else {
      event.text = "light " + blinking_light(light.previous[0], level);
    }
  } else if (toggles_back) {
    show = false;
  } else {
    light.blinking = false;
  }
  // Hidden events enter the history too, or the next toggle would be compared with an outdated
  // one. The older slot is filled first, and `level` was copied before the text was reworded.
  light.previous[1] = light.previous[0];
  light.previous_at[1] = light.previous_at[0];
  light.previous[0] = level;
  light.previous_at[0] = event.at;
  return show;
}

}  // namespace evse
