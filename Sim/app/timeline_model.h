// What a timeline picture shows, read from a run's event log: per gun the vehicle, the adopted
// state, the square wave, the relay and the light's colours as signals over time; the buzzer; the
// inputs, the serial traffic and the expectations as marks; and the moments where things change.
#pragma once

#include <array>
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

struct GunTrack {
  Steps vehicle{{0.0, 0}};  // 0 to 5: A to F
  Steps state{{0.0, 0}};    // 0: none yet, 1 to 4: A to D
  Steps pwm{{0.0, 0}};
  Steps relay{{0.0, 0}};
  // Red, green and blue lit.
  std::array<Steps, 3> colour{Steps{{0.0, 0}}, Steps{{0.0, 0}}, Steps{{0.0, 0}}};
  Steps pilot;  // vehicle * 2 + pwm, derived from the two
};

struct Timeline {
  double end = 0;
  std::array<GunTrack, 2> guns;
  Steps buzzer{{0.0, 0}};
  std::vector<Mark> inputs;  // vehicles, buttons, switches, power, resets, serial errors
  std::vector<Mark> serial;
  std::vector<Mark> expectations;
  std::vector<std::string> failures;
  std::vector<std::pair<double, bool>> moments;  // what the detail panels zoom into; failed?
};

// `end` is the instant the run ended, in seconds.
Timeline read_events(const std::vector<Event>& events, double end);

// Windows (from, to) in seconds around the moments where things change, at most `most`, in time
// order; those with a failed expectation are chosen first.
std::vector<std::pair<double, double>> detail_windows(const Timeline& t, size_t most);

}  // namespace evse::timeline
