/*
 * Turns scenario text into a Scenario, a list of steps that each hold an instant and an action or
 * expectation; nothing is executed here. load_scenario reads the file and hands the text to
 * parse_scenario, which strips comments, works out each line's time and passes the rest to
 * parse_command. That function splits the command into tokens and picks a branch by the first
 * word, and the helpers above it check the arguments. Bad input at any depth goes through fail,
 * which throws ScenarioError. parse_scenario catches it once per line to put the name and line
 * number in front, so the helpers need not know where they are. The first error ends the parse,
 * and no partial scenario is returned.
 */
#include "scenario.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

namespace evse {
namespace {

using Tokens = std::vector<std::string>;

// Being [[noreturn]], it may stand as the last statement of a function that returns a value, as in
// gun_of and vehicle_of, and code after a failed check may rely on the check having held.
[[noreturn]] void fail(const std::string& message) {
  throw ScenarioError(message);
}

// Splits on white space; a double-quoted token keeps its spaces and has its C escapes applied.
Tokens tokenize(const std::string& text) {
  Tokens tokens;
  size_t i = 0;
  while (i < text.size()) {
    if (std::isspace(static_cast<unsigned char>(text[i])) != 0) {
      ++i;
      continue;
    }
    // A quote opens a string only at the start of a token; inside a bare word it is an ordinary
    // character.
    if (text[i] != '"') {
      const size_t start = i;
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) == 0) {
        ++i;
      }
      tokens.push_back(text.substr(start, i - start));
      continue;
    }
    // The opening quote stays in the token and the closing one does not, so "ab" is stored as a
    // quote followed by ab. A quoted word therefore never equals a keyword: "on" in quotes is not
    // on. The empty string "" still yields a token, the lone marker.
    std::string value = "\"";  // marks the token as quoted
    for (++i;; ++i) {
      if (i >= text.size()) {
        fail("unterminated string");
      }
      const char c = text[i];
      if (c == '"') {
        ++i;
        break;
      }
      if (c != '\\') {
        value.push_back(c);
        continue;
      }
      if (++i >= text.size()) {
        fail("unterminated string");
      }
      switch (text[i]) {
        case 'r':
          value.push_back('\r');
          break;
        case 'n':
          value.push_back('\n');
          break;
        case 't':
          value.push_back('\t');
          break;
        // Only a single 0 is taken, with no octal form: \012 gives a zero byte and then the
        // characters 1 and 2.
        case '0':
          value.push_back('\0');
          break;
        case '\\':
          value.push_back('\\');
          break;
        case '"':
          value.push_back('"');
          break;
        case 'x': {
          int code = 0;
          int digits = 0;
          // Takes at most two digits, leaving i on the last one used, since the loop's own ++i
          // steps past it. So \x415 reads 4 and 1, giving 4 * 16 + 1 = 65 ('A'), and the 5 follows
          // as plain text.
          while (digits < 2 && i + 1 < text.size() &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 1])) != 0) {
            code = code * 16 + std::stoi(std::string(1, text[++i]), nullptr, 16);
            ++digits;
          }
          if (digits == 0) {
            fail("\\x needs one or two hex digits");
          }
          value.push_back(static_cast<char>(code));
          break;
        }
        default:
          fail(std::string("unknown escape \\") + text[i]);
      }
    }
    tokens.push_back(value);
  }
  return tokens;
}

bool is_quoted(const std::string& token) {
  return !token.empty() && token.front() == '"';
}
// Drops the marker that tokenize put in front. Call it only when is_quoted holds; on a bare word
// it would cut off the first letter.
std::string unquoted(const std::string& token) {
  return token.substr(1);
}

// The bounds are inclusive, and callers lean on them when they narrow the result to uint16_t or
// int.
long long whole_number(const std::string& token, const char* what, long long low, long long high) {
  long long value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  // from_chars stops at the first character it cannot use, so the end check is what refuses 12abc.
  // It also takes no leading plus sign. A number too large for long long fails here as a bad
  // number, not as out of range.
  if (error != std::errc{} || end != token.data() + token.size()) {
    fail(std::string("bad number for ") + what + ": '" + token + "'");
  }
  if (value < low || value > high) {
    fail(std::string(what) + " must be between " + std::to_string(low) + " and " +
         std::to_string(high) + ", not " + token);
  }
  return value;
}

int gun_of(const std::string& token) {
  if (token == "gun1") {
    return 1;
  }
  if (token == "gun2") {
    return 2;
  }
  fail("unknown command '" + token + "'");
}

Vehicle vehicle_of(const std::string& token) {
  if (token.size() == 1 && token[0] >= 'A' && token[0] <= 'F') {
    // Relies on Vehicle listing A to F in alphabetical order from zero: 'C' - 'A' is 2, which is
    // Vehicle::C. Reordering the enum would silently change what scenarios mean.
    return static_cast<Vehicle>(token[0] - 'A');
  }
  fail("vehicle state must be A, B, C, D, E or F, not '" + token + "'");
}

// The count includes the command word itself, so "power on" counts as 2. For expectations it is
// taken after parse_command has removed a trailing "within DURATION".
void expect_count(const Tokens& t, size_t count, const char* usage) {
  if (t.size() != count) {
    fail(std::string("usage: ") + usage);
  }
}

bool press_or_release(const std::string& token) {
  if (token == "press") {
    return true;
  }
  if (token == "release") {
    return false;
  }
  fail("expected press or release, not '" + token + "'");
}

// "1009.02Hz" and "52.48%": a number with its unit glued on.
double with_unit(const std::string& token, const std::string& unit, const char* what) {
  // The <= also refuses a bare unit: "Hz" alone has no number in front of it.
  if (token.size() <= unit.size() ||
      token.compare(token.size() - unit.size(), unit.size(), unit) != 0) {
    fail(std::string("bad ") + what + " '" + token + "' (write it like 1009.02" + unit + ")");
  }
  double value = 0;
  const std::string number = token.substr(0, token.size() - unit.size());
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc{} || end != number.data() + number.size() || value < 0) {
    fail(std::string("bad ") + what + " '" + token + "'");
  }
  return value;
}

// A pilot generator from 10 to 14 V: wide enough to go past the standard's 5 % either way.
double supply_volts(const std::string& token) {
  constexpr double kLowest = 10.0;
  constexpr double kHighest = 14.0;
  double value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error != std::errc{} || end != token.data() + token.size()) {
    fail("bad number for the supply: '" + token + "'");
  }
  // Written as a negated "in range" so that nan, which from_chars accepts, is refused too; every
  // comparison with it is false, and a test for below or above would let it through.
  if (!(value >= kLowest && value <= kHighest)) {
    fail("the supply must be between 10 and 14 V, not " + token);
  }
  return value;
}

Action gun_action(int gun, const Tokens& t) {
  if (t.size() < 2) {
    fail("usage: gunN vehicle|cp|noise|supply|stop ...");
  }
  if (t[1] == "vehicle") {
    expect_count(t, 3, "gunN vehicle A|B|C|D|E|F");
    return VehicleAction{gun, vehicle_of(t[2])};
  }
  if (t[1] == "cp") {
    expect_count(t, 3, "gunN cp COUNTS|auto");
    if (t[2] == "auto") {
      // An empty optional stands for auto, which keeps it distinct from a forced reading of 0
      // counts.
      return CpAction{gun, std::nullopt};
    }
    return CpAction{gun, static_cast<uint16_t>(whole_number(t[2], "counts", 0, 4095))};
  }
  if (t[1] == "noise") {
    expect_count(t, 3, "gunN noise COUNTS");
    return NoiseAction{gun, static_cast<uint16_t>(whole_number(t[2], "noise", 0, 4095))};
  }
  if (t[1] == "supply") {
    expect_count(t, 3, "gunN supply VOLTS");
    return SupplyAction{gun, supply_volts(t[2])};
  }
  if (t[1] == "stop") {
    expect_count(t, 3, "gunN stop press|release");
    // The stop buttons share InputAction with the inputs that belong to no gun, so the gun number
    // is folded into the choice of input.
    return InputAction{gun == 1 ? InputAction::Input::StopGun1 : InputAction::Input::StopGun2,
                       press_or_release(t[2])};
  }
  fail("unknown gun command '" + t[1] + "'");
}

Expectation expectation(const Tokens& t) {
  if (t.size() < 2) {
    fail("usage: expect WHAT ...");
  }
  // The expectations that concern no gun are tried first, because gun_of fails on any word other
  // than gun1 or gun2.
  if (t[1] == "buzzer") {
    expect_count(t, 3, "expect buzzer silent|sounding");
    if (t[2] != "silent" && t[2] != "sounding") {
      fail("expected silent or sounding, not '" + t[2] + "'");
    }
    return BuzzerExpectation{t[2] == "sounding"};
  }
  if (t[1] == "serial") {
    // The text has to be quoted, so that spaces and escapes in it are unambiguous; a bare word is
    // refused even where it would do.
    if (t.size() != 3 || !is_quoted(t[2])) {
      fail("usage: expect serial \"TEXT\"");
    }
    return SerialExpectation{unquoted(t[2])};
  }
  if (t[1] == "resets") {
    expect_count(t, 3, "expect resets N");
    return ResetsExpectation{static_cast<int>(whole_number(t[2], "resets", 0, 1'000'000))};
  }
  const int gun = gun_of(t[1]);
  if (t.size() < 4) {
    fail("usage: expect gunN relay|pwm|light|state ...");
  }
  if (t[2] == "relay") {
    expect_count(t, 4, "expect gunN relay open|closed");
    if (t[3] != "open" && t[3] != "closed") {
      fail("expected open or closed, not '" + t[3] + "'");
    }
    return RelayExpectation{gun, t[3] == "closed"};
  }
  if (t[2] == "pwm") {
    // On and off take one word, a measured signal two. Anything else falls through to the count of
    // 5, so a frequency without its duty gets the usage message.
    if (t.size() == 4 && (t[3] == "on" || t[3] == "off")) {
      return PwmExpectation{gun,
                            t[3] == "on" ? PwmExpectation::Kind::On : PwmExpectation::Kind::Off};
    }
    expect_count(t, 5, "expect gunN pwm off|on|FREQ DUTY (such as 1009.02Hz 52.48%)");
    return PwmExpectation{gun, PwmExpectation::Kind::Measured, with_unit(t[3], "Hz", "frequency"),
                          with_unit(t[4], "%", "duty")};
  }
  if (t[2] == "light") {
    expect_count(t, 4, "expect gunN light dark|COLOURS (red, green, blue joined by +)");
    // Starts with all colours off, which is already the answer for dark. The loop then switches on
    // the named ones: red+blue sets red and blue and leaves green false, so the result describes
    // all three colours.
    LightExpectation light{gun, false, false, false};
    if (t[3] == "dark") {
      return light;
    }
    std::stringstream colours(t[3]);
    std::string colour;
    while (std::getline(colours, colour, '+')) {
      bool* lit = colour == "red"     ? &light.red
                  : colour == "green" ? &light.green
                  : colour == "blue"  ? &light.blue
                                      : nullptr;
      if (lit == nullptr) {
        fail("unknown colour '" + colour + "' (red, green or blue)");
      }
      if (*lit) {
        fail("colour '" + colour + "' named twice");
      }
      *lit = true;
    }
    return light;
  }
  if (t[2] == "state") {
    expect_count(t, 4, "expect gunN state A|B|C|D|none");
    if (t[3] == "none") {
      // The empty optional means the station has not classified a state yet; it is an expectation
      // of its own and not a missing argument.
      return StateExpectation{gun, std::nullopt};
    }
    const Vehicle state = vehicle_of(t[3]);
    if (state == Vehicle::E) {
      fail("the station adopts only the states A, B, C and D");
    }
    return StateExpectation{gun, state};
  }
  fail("unknown expectation '" + t[2] + "'");
}

}  // namespace

sim::Cycles parse_duration(const std::string& text) {
  // Zero is the one duration that may be written without a unit.
  if (text == "0") {
    return sim::Cycles{0};
  }
  struct Unit {
    const char* suffix;
    double seconds;
  };
  // The plain "s" must come last, because "ms" and "us" end in it as well: tried first, it would
  // match 250ms, leave "250m" as the number and reject a good time.
  for (const Unit unit : {Unit{"ms", 1e-3}, Unit{"us", 1e-6}, Unit{"s", 1.0}}) {
    const std::string suffix = unit.suffix;
    if (text.size() > suffix.size() &&
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
      const std::string number = text.substr(0, text.size() - suffix.size());
      double value = 0;
      const auto [end, error] =
          std::from_chars(number.data(), number.data() + number.size(), value);
      // Refuses negative, infinite and nan values and anything above 1e9 seconds, which bounds the
      // product given to llround below. 2000000000s, for instance, is 2e9 and fails. The break
      // leaves the loop for the common error message.
      if (error != std::errc{} || end != number.data() + number.size() || value < 0 ||
          !std::isfinite(value) || value * unit.seconds > 1e9) {
        break;
      }
      // Rounds to the nearest whole core cycle, so a duration shorter than half a cycle becomes 0.
      return sim::Cycles{std::llround(value * unit.seconds * sim::kCoreHz)};
    }
  }
  fail("bad time '" + text + "' (write it like 7s, 7.5s, 250ms or 100us)");
}

std::variant<Action, Expectation> parse_command(const std::string& text,
                                                std::optional<sim::Cycles>* within) {
  Tokens t = tokenize(text);
  if (t.empty()) {
    fail("empty command");
  }
  // The window is taken off first, so that the branches below see the same token count with or
  // without it: "expect gun1 relay closed within 2s" shrinks from 6 tokens to 4. At least the
  // first word is left, which keeps t[0] valid.
  if (t.size() >= 3 && t[t.size() - 2] == "within") {
    if (t[0] != "expect") {
      fail("'within' goes only with expect");
    }
    const sim::Cycles window = parse_duration(t.back());
    // A caller that passes no pointer still has its window checked for errors, but the value is
    // dropped. Without a "within" the caller's optional is left as it was.
    if (within != nullptr) {
      *within = window;
    }
    t.resize(t.size() - 2);
  }
  const std::string& verb = t[0];
  if (verb == "expect") {
    return expectation(t);
  }
  if (verb == "power") {
    expect_count(t, 2, "power on|off|cycle");
    if (t[1] == "on") {
      return PowerAction{PowerAction::Kind::On};
    }
    if (t[1] == "off") {
      return PowerAction{PowerAction::Kind::Off};
    }
    if (t[1] == "cycle") {
      return PowerAction{PowerAction::Kind::Cycle};
    }
    fail("expected on, off or cycle, not '" + t[1] + "'");
  }
  if (verb == "gun1" || verb == "gun2") {
    return gun_action(gun_of(verb), t);
  }
  if (verb == "button1" || verb == "emergency") {
    // The joined usage string is a temporary that lives until the end of this statement, long
    // enough because expect_count copies it into its message and keeps no pointer.
    expect_count(t, 2, (verb + " press|release").c_str());
    return InputAction{
        verb == "button1" ? InputAction::Input::Button1 : InputAction::Input::Emergency,
        press_or_release(t[1])};
  }
  if (verb == "gfd") {
    expect_count(t, 2, "gfd fault|clear");
    if (t[1] != "fault" && t[1] != "clear") {
      fail("expected fault or clear, not '" + t[1] + "'");
    }
    return InputAction{InputAction::Input::GroundFault, t[1] == "fault"};
  }
  if (verb == "rfid") {
    expect_count(t, 2, "rfid TAG");
    // A tag may be bare or quoted; quotes are needed only for spaces, escapes or a '#' in a
    // scenario line.
    return RfidAction{is_quoted(t[1]) ? unquoted(t[1]) : t[1]};
  }
  if (verb == "send") {
    if (t.size() != 2 || !is_quoted(t[1])) {
      fail("usage: send \"BYTES\"");
    }
    return SendAction{unquoted(t[1])};
  }
  if (verb == "serial-error") {
    expect_count(t, 2, "serial-error framing|noise|overrun");
    if (t[1] == "framing") {
      return SerialErrorAction{SerialFault::Framing};
    }
    if (t[1] == "noise") {
      return SerialErrorAction{SerialFault::Noise};
    }
    if (t[1] == "overrun") {
      return SerialErrorAction{SerialFault::Overrun};
    }
    fail("expected framing, noise or overrun, not '" + t[1] + "'");
  }
  if (verb == "watchdog") {
    if (t.size() != 3 || t[1] != "stall") {
      fail("usage: watchdog stall DURATION");
    }
    return WatchdogStallAction{parse_duration(t[2])};
  }
  if (verb == "flash") {
    if (t.size() != 3 || t[1] != "fail-program") {
      fail("usage: flash fail-program K");
    }
    return FlashFailAction{static_cast<int>(whole_number(t[2], "double word", 1, 256))};
  }
  if (verb == "crystal") {
    expect_count(t, 2, "crystal fail|restore");
    if (t[1] != "fail" && t[1] != "restore") {
      fail("expected fail or restore, not '" + t[1] + "'");
    }
    return CrystalAction{t[1] == "fail"};
  }
  if (verb == "end") {
    expect_count(t, 1, "end");
    return EndAction{};
  }
  fail("unknown command '" + verb + "'");
}

// Tracks quotes so that a '#' inside a string survives: send "a#b" # note keeps everything up to
// the second '#'. parse_command does no such stripping itself, so a caller with commented input
// must run this first.
std::string without_comment(std::string line) {
  bool in_string = false;
  for (size_t i = 0; i < line.size(); ++i) {
    // Skips the escaped character, so that \" does not count as the end of the string.
    if (line[i] == '\\' && in_string) {
      ++i;
    } else if (line[i] == '"') {
      in_string = !in_string;
    } else if (line[i] == '#' && !in_string) {
      line.resize(i);
      break;
    }
  }
  return line;
}

Scenario parse_scenario(const std::string& source, const std::string& name) {
  Scenario scenario{name, {}};
  std::istringstream lines(source);
  std::string line;
  int number = 0;
  sim::Instant previous{};
  while (std::getline(lines, line)) {
    // Counted before blank and comment lines are skipped, so that the numbers in messages match
    // the file.
    ++number;
    line = without_comment(line);
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
      continue;
    }
    // Trimming \r as well lets files with Windows line endings parse. With the end trimmed, a
    // blank found below always has a command after it, so the search for the command's start
    // cannot come up empty.
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    try {
      const size_t space = line.find_first_of(" \t");
      if (space == std::string::npos) {
        fail("a line needs a time and a command");
      }
      const std::string time = line.substr(0, space);
      Step step;
      step.line = number;
      step.text = line.substr(line.find_first_not_of(" \t", space));
      // A leading + counts from the previous step, any other time from the start. After a step at
      // 2s, "+500ms" lands at 2.5 s, while "500ms" is earlier than 2 s and is refused below. On
      // the first step, previous is zero, so both forms mean the same.
      step.at = time.front() == '+' ? previous + parse_duration(time.substr(1))
                                    : sim::Instant{parse_duration(time)};
      // Equal times are allowed, and such steps stay in file order. Steps are thus stored in
      // non-decreasing time without sorting.
      if (step.at < previous) {
        fail("time goes back (" + time + " is before the previous line)");
      }
      step.command = parse_command(step.text, &step.within);
      previous = step.at;
      scenario.steps.push_back(std::move(step));
    } catch (const ScenarioError& error) {
      throw ScenarioError(name + ":" + std::to_string(number) + ": " + error.what());
    }
  }
  return scenario;
}

Scenario load_scenario(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) {
    throw ScenarioError(file.string() + ": cannot read the scenario file");
  }
  // Read in blocks, so that a read that fails half-way (an I/O error, a file that cannot be read
  // as a stream) is told apart from the end of the file.
  std::string text;
  char block[4096];
  // The last, short block makes read fail yet still delivers bytes, which the gcount test picks
  // up. A file of 5000 bytes gives 4096, then 904, then 0, which ends the loop.
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    text.append(block, static_cast<size_t>(in.gcount()));
  }
  // Reaching the end sets only the eof and fail bits, so the bad bit marks a real read error.
  // Without this check a truncated text would be parsed as if it were the whole scenario.
  if (in.bad()) {
    throw ScenarioError(file.string() + ": cannot read the scenario file (a read failed)");
  }
  return parse_scenario(text, file.string());
}

}  // namespace evse
