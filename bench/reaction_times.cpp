// Reaction times of the station, measured on the simulated board: from a change on a pilot line
// or an input to what the station does about it. Each is measured several times, with the change
// falling at a different point of the tick, the pilot period and the idle-sampling interval.
//
//   evse_reaction_times [trials]      (default 11)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board_pins.h"
#include "station.h"

namespace {

using namespace std::chrono_literals;
using sim::Cycles;
using sim::Instant;
using sim::PinState;
using sim::Station;
using sim::VehicleState;

// Consecutive trials start their change this much later than the one before.
constexpr Cycles kPhaseStep = sim::cycles(std::chrono::microseconds{9230});
constexpr Cycles kGiveUp = sim::cycles(10s);

class Run {
 public:
  Run() {
    board().power_on();
    board().run_for(1ms);
    until([&] { return variable("ui8fivesectimeout") == 1; }, "boot window");
  }

  sim::Board& board() { return station_.board(); }
  Station& station() { return station_; }
  uint8_t variable(const char* name) { return board().variable<uint8_t>(name); }
  uint8_t state() { return variable("CURRENT_STATE"); }

  // Runs until `condition` holds and returns the time that took.
  Cycles until(const std::function<bool()>& condition, const char* what) {
    const Instant start = board().now();
    if (!board().run_until(condition, kGiveUp)) {
      std::fprintf(stderr, "gave up waiting for %s\n", what);
      std::exit(1);
    }
    return board().now() - start;
  }

  // Time from now until gun 1's square-wave pin next goes low: the first low half the vehicle
  // sees.
  Cycles until_wave() {
    const Instant start = board().now();
    until([&] { return board().pin(sim::board_pins::kPwmGun1) == PinState::Low; }, "square wave");
    return board().now() - start;
  }

  void plug_in() {
    station_.set_vehicle(1, VehicleState::B);
    until_wave();
  }
  void charge() {
    plug_in();
    station_.set_vehicle(1, VehicleState::C);
    until([&] { return station_.relay_closed(1); }, "relay closing");
    board().run_for(200ms);
  }
  // Unplugs after a charge, which stops the pilot timer: only the tick samples from then on.
  void unplug_to_stopped_timer() {
    station_.set_vehicle(1, VehicleState::A);
    until([&] { return state() == 0; }, "state A");
    board().run_for(300ms);
  }

 private:
  Station station_;
};

struct Measurement {
  const char* what;
  const char* limit;
  // Brings a fresh station to the point before the change, then makes the change and measures.
  std::function<Cycles(Run&, Cycles phase)> trial;
};

const Measurement kMeasurements[] = {
    {"CP change to adopted state, square wave on (B to C)", "",
     [](Run& r, Cycles phase) {
       r.plug_in();
       r.board().run_for(phase);
       r.station().set_vehicle(1, VehicleState::C);
       return r.until([&] { return r.state() == 2; }, "state C");
     }},
    {"CP change to adopted state, wave off, timer running (A to B)", "",
     [](Run& r, Cycles phase) {
       r.board().run_for(phase);
       r.station().set_vehicle(1, VehicleState::B);
       return r.until([&] { return r.state() == 1; }, "state B");
     }},
    {"CP change to adopted state, wave off, timer stopped (A to B)", "",
     [](Run& r, Cycles phase) {
       r.plug_in();
       r.unplug_to_stopped_timer();
       r.board().run_for(phase);
       r.station().set_vehicle(1, VehicleState::B);
       return r.until([&] { return r.state() == 1; }, "state B");
     }},
    {"Plug-in to square wave, timer running (first plug-in)", "",
     [](Run& r, Cycles phase) {
       r.board().run_for(phase);
       r.station().set_vehicle(1, VehicleState::B);
       return r.until_wave();
     }},
    {"Plug-in to square wave, timer stopped (later plug-in)", "",
     [](Run& r, Cycles phase) {
       r.plug_in();
       r.unplug_to_stopped_timer();
       r.board().run_for(phase);
       r.station().set_vehicle(1, VehicleState::B);
       return r.until_wave();
     }},
    {"B to C until the relay closes", "3000",
     [](Run& r, Cycles phase) {
       r.plug_in();
       r.board().run_for(phase);
       r.station().set_vehicle(1, VehicleState::C);
       return r.until([&] { return r.station().relay_closed(1); }, "relay closing");
     }},
    {"C to B until the relay opens", "100",
     [](Run& r, Cycles phase) {
       r.charge();
       r.board().run_for(phase);
       r.station().set_vehicle(1, VehicleState::B);
       return r.until([&] { return !r.station().relay_closed(1); }, "relay opening");
     }},
    {"C to A until the relay opens", "100",
     [](Run& r, Cycles phase) {
       r.charge();
       r.board().run_for(phase);
       r.station().set_vehicle(1, VehicleState::A);
       return r.until([&] { return !r.station().relay_closed(1); }, "relay opening");
     }},
    {"Stop button until the relay opens", "",
     [](Run& r, Cycles phase) {
       r.charge();
       r.board().run_for(phase);
       r.station().press_stop(1, true);
       return r.until([&] { return !r.station().relay_closed(1); }, "relay opening");
     }},
    {"Emergency switch until the relay opens", "",
     [](Run& r, Cycles phase) {
       r.charge();
       r.board().run_for(phase);
       r.station().press_emergency(true);
       return r.until([&] { return !r.station().relay_closed(1); }, "relay opening");
     }},
};

double ms(Cycles d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int trials = argc > 1 ? std::atoi(argv[1]) : 11;
  if (trials < 1) {
    std::fprintf(stderr, "usage: %s [trials >= 1]\n", argv[0]);
    return 2;
  }
  std::printf(
      "Reaction times on gun 1 of the simulated station, %d trials each, the change\n"
      "%.2f ms later in each trial than in the one before (ms; limit from the charging\n"
      "standard where it sets one)\n\n",
      trials, ms(kPhaseStep));
  std::printf("%-62s %9s %9s %9s %7s\n", "what", "min", "typical", "max", "limit");
  for (const Measurement& m : kMeasurements) {
    std::vector<double> times;
    for (int i = 0; i < trials; ++i) {
      Run run;
      times.push_back(ms(m.trial(run, kPhaseStep * i)));
    }
    std::sort(times.begin(), times.end());
    std::printf("%-62s %9.2f %9.2f %9.2f %7s\n", m.what, times.front(), times[times.size() / 2],
                times.back(), m.limit);
  }
  return 0;
}
