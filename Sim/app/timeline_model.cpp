/*
 * Folds a run's log into a Timeline and picks the stretches worth enlarging. read_events walks the
 * events once, in time order, and sorts them by source and text prefix into step signals, marks
 * and moments, while a ReactionReader runs alongside and pairs causes with relay movements. The
 * pilot's levels come last, computed from the finished vehicle, wave, supply and power tracks.
 * detail_windows then clusters the collected moments into a few padded time windows.
 */
#include "timeline_model.h"

#include <algorithm>
#include <optional>

#include "pilot_circuit.h"

namespace evse::timeline {
namespace {

// Adds a step only where the value differs from the one in force, so repeated events leave no
// trace. The list must not be empty; the tracks meet this by starting with a step at 0.0.
void change(Steps& steps, double at, int value) {
  if (steps.back().second != value) {
    steps.emplace_back(at, value);
  }
}

int index_of(const std::string& name, std::initializer_list<const char*> names) {
  int i = 0;
  for (const char* n : names) {
    if (name == n) {
      return i;
    }
    ++i;
  }
  return -1;
}

// The line number of "file:line: text", for the marker's label.
std::string line_of(const std::string& where) {
  // For "run.txt:12: text" the colons are at 7 and 10, which leaves "12". With fewer than two
  // colons the label is "?".
  const size_t first = where.find(':');
  const size_t second = first == std::string::npos ? first : where.find(':', first + 1);
  return second == std::string::npos ? "?" : where.substr(first + 1, second - first - 1);
}

// An answer to something (a state adopted, the relay, the square wave, the serial port) counts
// as a moment from the input it follows, if one came this shortly before: an adoption takes up to
// 1.2 s. The relay's answers that the standard limits are moments of their own, from their cause.
constexpr double kCauseLookBack = 1.5;

// What a gun waits for the relay to do after a cause that the standard (or the station's stop
// inputs) sets a time for.
struct PendingCause {
  double at;
  std::string label;
  // In seconds; 0 means that no limit applies, and finish() then lets the cause lapse silently.
  double limit;
  bool closes;
};

// Holds each gun's relay position and at most one cause awaiting an answer. vehicle() and stop()
// set the cause, relay() settles or discards it, and finish() reports what is overdue. Events must
// arrive in time order, since every decision depends on the relay position known so far.
class ReactionReader {
 public:
  explicit ReactionReader(Timeline& t) : t_(t) {}

  void vehicle(size_t gun, double at, int from, int to) {
    std::optional<PendingCause>& pending = pending_[gun];
    const std::string change = std::string(1, static_cast<char>('A' + from)) + "→" +
                               std::string(1, static_cast<char>('A' + to));
    if (pending && pending->closes && to != 2) {
      pending.reset();  // the vehicle no longer asks
    }
    if (!relay_[gun] && from == 1 && to == 2) {
      pending = PendingCause{at, change + ": relay closed", 3.0, true};
    } else if (relay_[gun] && (to == 0 || to == 1) && !pending) {
      // A cause already pending is kept, so the time runs from the first one. With C→B at 10.00,
      // B→A at 10.05 and the relay open at 10.08, the reaction is C→B with 80 ms, within its 100
      // ms.
      pending = PendingCause{at, change + ": relay open", 0.1, false};
    } else if (relay_[gun] && to >= 4 && !pending) {
      pending = PendingCause{at, change + ": relay open", 3.0, false};
    }
  }
  void stop(size_t gun, double at, const std::string& what) {
    // With the relay already open there is nothing to wait for, so a stop then starts no reaction.
    if (relay_[gun] && !pending_[gun]) {
      pending_[gun] = PendingCause{at, what + ": relay open", 0, false};
    }
  }
  void relay(size_t gun, double at, bool closed) {
    relay_[gun] = closed;
    std::optional<PendingCause>& pending = pending_[gun];
    if (pending && pending->closes == closed) {
      // The moment is marked failed when the answer came too late, which puts it among the first
      // that detail_windows picks. A movement in the other direction reaches only the reset below
      // and reports nothing.
      t_.reactions.push_back({pending->at, at, pending->label, pending->limit});
      t_.moments.push_back({pending->at, at, !t_.reactions.back().within()});
    }
    pending.reset();
  }
  // A limited answer that never came is a reaction too, over its limit.
  void finish(double end) {
    for (std::optional<PendingCause>& pending : pending_) {
      if (pending && pending->limit > 0 && end - pending->at > pending->limit) {
        t_.reactions.push_back(
            {pending->at, end, pending->label + " (not by the end)", pending->limit});
        // The moment stops where the limit ran out, not at the end of the run, so its window stays
        // narrow: a cause at 20 s with a 3 s limit gives 20 to 23 s, even in a run of 60 s.
        t_.moments.push_back({pending->at, pending->at + pending->limit, true});
      }
    }
  }

 private:
  Timeline& t_;
  std::array<bool, 2> relay_{};
  std::array<std::optional<PendingCause>, 2> pending_;
};

// The pilot's levels at every change of the vehicle, the square wave, the supply or the power.
std::vector<PilotLevel> pilot_levels(const GunTrack& g, const Steps& powered,
                                     const std::vector<std::pair<double, double>>& supply) {
  std::vector<double> instants;
  for (const Steps* steps : {&g.vehicle, &g.pwm, &powered}) {
    for (const auto& [at, value] : *steps) {
      instants.push_back(at);
    }
  }
  for (const auto& [at, volts] : supply) {
    instants.push_back(at);
  }
  // The tracks share instants, at least 0.0, and std::unique removes only neighbouring duplicates,
  // so the sort has to come first.
  std::sort(instants.begin(), instants.end());
  instants.erase(std::unique(instants.begin(), instants.end()), instants.end());
  const auto value_at = [](const auto& steps, double at) {
    // Finds the first step after `at`; the one before it is in force. For steps at 0 and 5, the
    // instant 5 already reads the second. The step at 0.0 in each track guarantees that a
    // predecessor exists, and of several steps at one instant the last counts.
    auto it = std::upper_bound(steps.begin(), steps.end(), at,
                               [](double t, const auto& step) { return t < step.first; });
    return std::prev(it)->second;
  };
  std::vector<PilotLevel> levels;
  for (const double at : instants) {
    sim::PilotCircuitSettings settings;
    settings.source_volts = value_at(supply, at);
    const sim::PilotCircuit circuit(settings);
    const auto vehicle = static_cast<sim::VehicleState>(value_at(g.vehicle, at));
    const bool wave = value_at(g.pwm, at) != 0;
    PilotLevel level{at, 0.0, 0.0, wave};
    if (value_at(powered, at) != 0) {
      level.high = circuit.voltage(vehicle, true);
      // Without a wave both levels are equal, which the picture draws as a single line instead of
      // a band.
      level.low = wave ? circuit.voltage(vehicle, false) : level.high;
    } else {
      level.wave = false;  // no generator, no line
    }
    // An instant that alters nothing visible, such as a supply change while the power is off, adds
    // no level.
    if (levels.empty() || levels.back().high != level.high || levels.back().low != level.low ||
        levels.back().wave != level.wave) {
      levels.push_back(level);
    }
  }
  return levels;
}

}  // namespace

// Up to 85 % each percent stands for 0.6 A, above that for 2.5 A counted from 64 %: 52.48 % gives
// 31.5 A, 90 % gives 65 A. Exactly 85 % belongs to the lower range and gives 51 A. Below 10 % and
// above 96 % there is no value.
std::optional<double> announced_current(double duty_percent) {
  if (duty_percent >= 10 && duty_percent <= 85) {
    return duty_percent * 0.6;
  }
  if (duty_percent > 85 && duty_percent <= 96) {
    return (duty_percent - 64) * 2.5;
  }
  return std::nullopt;
}

Timeline read_events(const std::vector<Event>& events, double end) {
  Timeline t;
  // Keeps the run at least 1 ms long, because the picture divides by the length of its time
  // window.
  t.end = std::max(end, 1e-3);
  ReactionReader reactions(t);
  Steps powered{{0.0, 0}};
  std::array<std::vector<std::pair<double, double>>, 2> supply{{{{0.0, 12.0}}, {{0.0, 12.0}}}};
  std::optional<double> last_input;
  // A sounding buzzer counts as an answer only after more than 1 s of quiet, so bursts 0.2 s apart
  // make one moment. Starting from 0 means that a sound within the first second makes none.
  double buzzer_quiet_since = 0;
  for (const Event& e : events) {
    const double at = sim::seconds(e.at);
    bool answer = false;  // something the station did
    bool input = false;
    const int gun = index_of(e.source, {"gun1", "gun2"});
    if (gun >= 0) {
      const auto g_index = static_cast<size_t>(gun);
      GunTrack& g = t.guns[g_index];
      const std::string& text = e.text;
      if (text.starts_with("vehicle ")) {
        // Read before change() adds the new step, since the reaction depends on the state being
        // left.
        const int from = g.vehicle.back().second;
        change(g.vehicle, at, text.back() - 'A');
        reactions.vehicle(g_index, at, from, text.back() - 'A');
        input = true;
      } else if (text.starts_with("supply ")) {
        supply[g_index].emplace_back(at, std::stod(text.substr(7)));
        input = true;
      } else if (text.starts_with("state ")) {
        // One higher than the vehicle's numbering, because 0 stands for no adopted state: "state
        // C" gives 3, while "vehicle C" gives 2.
        change(g.state, at, text.back() - 'A' + 1);
        answer = true;
      } else if (text == "pwm on" || text == "pwm off") {
        change(g.pwm, at, text == "pwm on" ? 1 : 0);
        // The empty text ends the previous figures; new ones follow once a period has been
        // measured.
        g.figures.push_back({at, ""});
        answer = true;
      } else if (text.starts_with("pwm ")) {
        g.figures.push_back({at, text.substr(4)});
      } else if (text.starts_with("relay ")) {
        change(g.relay, at, text == "relay closed" ? 1 : 0);
        reactions.relay(g_index, at, text == "relay closed");
        answer = true;
      } else if (text.starts_with("light ")) {
        const std::string lit = text.substr(6);
        // "red+blue" sets the first and third track to 1 and the second to 0; "dark" contains none
        // of the names and clears all three. Lights are not counted as answers, so blinking
        // creates no moments.
        for (size_t c = 0; c < 3; ++c) {
          change(g.colour[c], at,
                 lit.find(std::array{"red", "green", "blue"}[c]) != std::string::npos ? 1 : 0);
        }
      } else if (text.starts_with("stop ")) {
        if (text == "stop press") {
          reactions.stop(g_index, at, "stop button");
        }
        input = true;
      }
      if (input) {
        t.inputs.push_back({at, e.source + " " + text, e.source + " " + text});
      }
    } else if (e.source == "buzzer") {
      // A burst pattern is one answer, at its start.
      answer = e.text == "sounding" && at - buzzer_quiet_since > 1.0;
      if (e.text == "silent") {
        buzzer_quiet_since = at;
      }
      change(t.buzzer, at, e.text == "sounding" ? 1 : 0);
    } else if (e.source == "serial") {
      t.serial.push_back({at, e.text, "serial " + e.text});
      input = !e.text.starts_with("tx ");
      answer = !input;
    } else if (e.source == "expect") {
      const bool failed = e.text.starts_with("FAILED ");
      // Drops the verdict word before the position. If there were no space, npos + 1 would wrap to
      // 0 and keep the whole text.
      const std::string where = e.text.substr(e.text.find(' ') + 1);
      t.expectations.push_back({at, line_of(where), e.text, failed});
      if (failed) {
        t.failures.push_back(where);
        t.moments.push_back({at, at, true});
      }
    } else if (e.source == "flash") {
      // Neither kind of flash event gets a mark; an erase counts as an answer, programming does
      // not.
      answer = e.text.starts_with("erase");
    } else {
      t.inputs.push_back({at, e.source + " " + e.text, e.source + " " + e.text});
      if (e.source == "power") {
        change(powered, at, e.text == "on" ? 1 : 0);
      } else if (e.source == "emergency" && e.text == "press") {
        // An emergency stop or a ground fault concerns both guns; stop() ignores the one whose
        // relay is open.
        reactions.stop(0, at, "emergency");
        reactions.stop(1, at, "emergency");
      } else if (e.source == "gfd" && e.text == "fault") {
        reactions.stop(0, at, "ground fault");
        reactions.stop(1, at, "ground fault");
      }
      // The station's own events (resets, its boot window) are answers; the rest are inputs.
      answer = e.source == "station";
      input = !answer;
    }
    if (input) {
      last_input = at;
    }
    if (answer) {
      // The station's own events (its boot window, a reset) follow no input.
      const bool caused = e.source != "station" && last_input && at - *last_input <= kCauseLookBack;
      // The last input counts whichever gun or source it came from. An input at 10.0 and a state
      // at 10.8 give the moment 10.0 to 10.8; without a recent input it would be 10.8 to 10.8.
      t.moments.push_back({caused ? *last_input : at, at, false});
    }
  }
  reactions.finish(t.end);
  for (size_t gun = 0; gun < 2; ++gun) {
    t.guns[gun].pilot = pilot_levels(t.guns[gun], powered, supply[gun]);
  }
  return t;
}

std::vector<std::pair<double, double>> detail_windows(const Timeline& t, size_t most) {
  std::vector<Timeline::Moment> moments = t.moments;
  std::sort(moments.begin(), moments.end(),
            [](const Timeline::Moment& a, const Timeline::Moment& b) { return a.from < b.from; });
  std::vector<Timeline::Moment> clusters;
  for (const Timeline::Moment& m : moments) {
    // Moments at most 0.3 s apart share a window: 10.0 to 10.8 and 11.0 to 11.0 become 10.0 to
    // 11.0. The end needs the maximum, as a later moment may lie wholly inside the cluster.
    if (!clusters.empty() && m.from - clusters.back().to <= 0.3) {
      clusters.back().to = std::max(clusters.back().to, m.to);
      clusters.back().failed = clusters.back().failed || m.failed;
    } else {
      clusters.push_back(m);
    }
  }
  // Stable, so both groups stay in time order and the cut at `most` drops the latest clusters
  // without a failure first.
  std::stable_partition(clusters.begin(), clusters.end(),
                        [](const Timeline::Moment& c) { return c.failed; });
  std::vector<std::pair<double, double>> windows;
  for (const Timeline::Moment& c : clusters) {
    if (windows.size() == most) {
      break;
    }
    // 15 % on either side, but at least 2 ms, which gives a moment of no length a window too: 10.0
    // to 11.0 becomes 9.85 to 11.15, and a failure at 5 s becomes 4.998 to 5.002.
    const double pad = std::max(0.002, 0.15 * (c.to - c.from));
    const double from = std::max(0.0, c.from - pad);
    const double to = std::min(t.end, c.to + pad);
    // A window of a third of the run or more would show little that the whole-run panel does not.
    // An empty one is refused because it cannot be scaled. Skipped clusters do not count towards
    // `most`.
    if (to - from < t.end / 3 && to > from) {
      windows.emplace_back(from, to);
    }
  }
  std::sort(windows.begin(), windows.end());
  return windows;
}

}  // namespace evse::timeline
