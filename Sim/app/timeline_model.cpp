#include "timeline_model.h"

#include <algorithm>

namespace evse::timeline {
namespace {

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
  const size_t first = where.find(':');
  const size_t second = first == std::string::npos ? first : where.find(':', first + 1);
  return second == std::string::npos ? "?" : where.substr(first + 1, second - first - 1);
}

}  // namespace

Timeline read_events(const std::vector<Event>& events, double end) {
  Timeline t;
  t.end = std::max(end, 1e-3);
  for (const Event& e : events) {
    const double at = sim::seconds(e.at);
    bool moment = true;
    const int gun = index_of(e.source, {"gun1", "gun2"});
    if (gun >= 0) {
      GunTrack& g = t.guns[static_cast<size_t>(gun)];
      const std::string& text = e.text;
      if (text.starts_with("vehicle ")) {
        change(g.vehicle, at, text.back() - 'A');
        t.inputs.push_back({at, e.source + " " + text, e.source + " " + text});
      } else if (text.starts_with("state ")) {
        change(g.state, at, text.back() - 'A' + 1);
      } else if (text == "pwm on" || text == "pwm off") {
        change(g.pwm, at, text == "pwm on" ? 1 : 0);
      } else if (text.starts_with("relay ")) {
        change(g.relay, at, text == "relay closed" ? 1 : 0);
      } else if (text.starts_with("light ")) {
        const std::string lit = text.substr(6);
        for (size_t c = 0; c < 3; ++c) {
          change(g.colour[c], at,
                 lit.find(std::array{"red", "green", "blue"}[c]) != std::string::npos ? 1 : 0);
        }
        moment = false;  // blinking would make every half second a moment
      } else if (text.starts_with("stop ")) {
        t.inputs.push_back({at, e.source + " " + text, e.source + " " + text});
      } else {
        moment = false;  // the measured period of the wave
      }
    } else if (e.source == "buzzer") {
      change(t.buzzer, at, e.text == "sounding" ? 1 : 0);
    } else if (e.source == "serial") {
      t.serial.push_back({at, e.text, "serial " + e.text});
    } else if (e.source == "expect") {
      const bool failed = e.text.starts_with("FAILED ");
      const std::string where = e.text.substr(e.text.find(' ') + 1);
      t.expectations.push_back({at, line_of(where), e.text, failed});
      if (failed) {
        t.failures.push_back(where);
      }
      moment = failed;
    } else if (e.source == "flash") {
      moment = e.text.starts_with("erase");
    } else {
      t.inputs.push_back({at, e.source + " " + e.text, e.source + " " + e.text});
    }
    if (moment) {
      t.moments.emplace_back(at, e.source == "expect");
    }
  }
  for (GunTrack& g : t.guns) {
    // The pilot follows the vehicle and whether the wave runs: merge the two signals' changes.
    g.pilot = {{0.0, 0}};
    size_t v = 0;
    size_t p = 0;
    while (v < g.vehicle.size() || p < g.pwm.size()) {
      const double next_v = v < g.vehicle.size() ? g.vehicle[v].first : 1e300;
      const double next_p = p < g.pwm.size() ? g.pwm[p].first : 1e300;
      const double at = std::min(next_v, next_p);
      while (v < g.vehicle.size() && g.vehicle[v].first <= at) {
        ++v;
      }
      while (p < g.pwm.size() && g.pwm[p].first <= at) {
        ++p;
      }
      change(g.pilot, at, g.vehicle[v - 1].second * 2 + g.pwm[p - 1].second);
    }
  }
  return t;
}

std::vector<std::pair<double, double>> detail_windows(const Timeline& t, size_t most) {
  struct Cluster {
    double from, to;
    bool failed;
  };
  std::vector<Cluster> clusters;
  for (const auto& [at, failed] : t.moments) {
    if (!clusters.empty() && at - clusters.back().to <= 0.3) {
      clusters.back().to = at;
      clusters.back().failed = clusters.back().failed || failed;
    } else {
      clusters.push_back({at, at, failed});
    }
  }
  std::stable_partition(clusters.begin(), clusters.end(),
                        [](const Cluster& c) { return c.failed; });
  std::vector<std::pair<double, double>> windows;
  for (const Cluster& c : clusters) {
    if (windows.size() == most) {
      break;
    }
    const double pad = std::max(0.002, 0.15 * (c.to - c.from));
    const double from = std::max(0.0, c.from - pad);
    const double to = std::min(t.end, c.to + pad);
    if (to - from < t.end / 3 && to > from) {
      windows.emplace_back(from, to);
    }
  }
  std::sort(windows.begin(), windows.end());
  return windows;
}

}  // namespace evse::timeline
