// What a timeline picture shows, read from a run's event log: per gun the vehicle, the adopted
// state, the pilot's levels, the square wave with its figures, the relay and the light's colours
// as signals over time; the buzzer; the inputs, the serial traffic and the expectations as marks;
// the station's reactions that the charging standard limits; and the moments where the station
// reacted to something.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "event_log.h"

namespace evse::timeline {

// A signal that holds a value from each change on: (time in seconds, value), in time order.
using Steps = std::vector<std::pair<double, int>>;

struct Mark {
  double at;
  std::string label;
  std::string title;
  bool failed = false;
};

// The pilot from `at` on: the line's voltage while the generator is high and low (the same while
// the square wave is off), as the pilot circuit gives it for the vehicle and the supply.
struct PilotLevel {
  double at;
  double high;
  double low;
  bool wave;
};

// A square wave's measured figures from `at` on ("1009.02 Hz 52.48%"); empty while off.
struct WaveFigures {
  double at;
  std::string text;
};

// A cause and the station's answer to it, with the standard's limit where it sets one.
struct Reaction {
  double cause;
  double effect;
  std::string label;  // "B→C: relay closed"
  double limit = 0;   // seconds; 0: none
  bool within() const { return limit == 0 || effect - cause <= limit; }
};

struct GunTrack {
  Steps vehicle{{0.0, 0}};  // 0 to 5: A to F
  Steps state{{0.0, 0}};    // 0: none, 1 to 4: A to D
  Steps pwm{{0.0, 0}};
  Steps relay{{0.0, 0}};
  // Red, green and blue lit.
  std::array<Steps, 3> colour{Steps{{0.0, 0}}, Steps{{0.0, 0}}, Steps{{0.0, 0}}};
  std::vector<PilotLevel> pilot;
  std::vector<WaveFigures> figures{{0.0, ""}};
};

struct Timeline {
  double end = 0;
  std::array<GunTrack, 2> guns;
  Steps buzzer{{0.0, 0}};
  std::vector<Mark> inputs;  // vehicles, buttons, switches, power, resets, serial errors
  std::vector<Mark> serial;
  std::vector<Mark> expectations;
  std::vector<std::string> failures;
  std::vector<Reaction> reactions;
  // What the detail panels zoom into: from a cause to the station's answer; failed?
  struct Moment {
    double from;
    double to;
    bool failed;
  };
  std::vector<Moment> moments;
};

// `end` is the instant the run ended, in seconds.
Timeline read_events(const std::vector<Event>& events, double end);

// Windows (from, to) in seconds around the moments where the station reacted, at most `most`, in
// time order; those with a failed expectation are chosen first.
std::vector<std::pair<double, double>> detail_windows(const Timeline& t, size_t most);

// The current a square wave's duty announces, in amperes; nothing where the duty announces none.
std::optional<double> announced_current(double duty_percent);

}  // namespace evse::timeline
