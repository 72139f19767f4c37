// Reaction times of the station, measured on the simulated board for each gun: from a change on a
// pilot line or an input to what the station does about it. Each is measured several times, with
// the change falling at a different point of the tick, the pilot period and the idle-sampling
// interval. With --image the shipped image runs on the emulated chip instead.
//
//   evse_reaction_times [trials] [--image FILE.elf] [--only TEXT]      (default 11 trials)
//
// --only measures just the rows whose text contains TEXT.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// The configuration record with ground-fault monitoring on and otherwise the defaults.
std::array<uint8_t, 40> record_monitoring_ground_faults() {
  std::array<uint8_t, 40> r{};
  r.fill('0');
  r[0] = 1;  // RFID bypassed
  r[1] = 1;  // ground-fault input monitored
  const uint16_t levels[4] = {3650, 3150, 2710, 2100};
  for (size_t i = 0; i < 4; ++i) {
    r[2 + 2 * i] = static_cast<uint8_t>(levels[i] & 0xFF);
    r[3 + 2 * i] = static_cast<uint8_t>(levels[i] >> 8);
  }
  r[38] = 0x66;
  r[39] = 0xAA;
  return r;
}

sim::StationSettings on_chip(const std::filesystem::path& image) {
  sim::StationSettings settings;
  settings.board.chip_image = image;
  return settings;
}

class Run {
 public:
  Run(int gun, const std::filesystem::path& image) : gun_(gun), station_(on_chip(image)) {
    board().program_flash(0x0801F800, record_monitoring_ground_faults());
    board().power_on();
    board().run_for(1ms);
    until([&] { return variable("ui8fivesectimeout") == 1; }, "boot window");
  }

  sim::Board& board() { return station_.board(); }
  Station& station() { return station_; }
  uint8_t variable(const char* name) { return board().variable<uint8_t>(name); }
  int gun() const { return gun_; }
  uint8_t state() { return variable(gun_ == 1 ? "CURRENT_STATE" : "CURRENT_STATE_1"); }
  bool relay_closed() const { return station_.relay_closed(gun_); }
  void set_vehicle(VehicleState v) { station_.set_vehicle(gun_, v); }

  // Runs until `condition` holds and returns the time that took.
  Cycles until(const std::function<bool()>& condition, const char* what) {
    const Instant start = board().now();
    if (!board().run_until(condition, kGiveUp)) {
      std::fprintf(stderr, "gave up waiting for %s\n", what);
      std::exit(1);
    }
    return board().now() - start;
  }

  // Time from now until the gun's square-wave pin next goes low: the first low half the vehicle
  // sees.
  Cycles until_wave() {
    const Instant start = board().now();
    const sim::PinId pin = gun_ == 1 ? sim::board_pins::kPwmGun1 : sim::board_pins::kPwmGun2;
    until([&] { return board().pin(pin) == PinState::Low; }, "square wave");
    return board().now() - start;
  }
  Cycles until_relay(bool closed) {
    return until([&] { return relay_closed() == closed; },
                 closed ? "relay closing" : "relay opening");
  }

  // On the image the wave of the last charge may still run for a few instructions after the
  // relay opened: the new wave is the one after the station has seen B.
  void plug_in() {
    set_vehicle(VehicleState::B);
    until([&] { return state() == 1; }, "state B");
    until_wave();
  }
  void charge() {
    plug_in();
    set_vehicle(VehicleState::C);
    until_relay(true);
    board().run_for(200ms);
  }
  // The gun stopped by a pilot at 0 V: relay open, the square wave off, the fault shown.
  void pilot_fault() {
    charge();
    set_vehicle(VehicleState::E);
    until_relay(false);
    board().run_for(100ms);
  }
  // Unplugs after a charge, which stops the pilot timer: only the tick samples from then on.
  void unplug_to_stopped_timer() {
    set_vehicle(VehicleState::A);
    until([&] { return state() == 0; }, "state A");
    board().run_for(300ms);
  }

 private:
  int gun_;
  Station station_;
};

struct Measurement {
  const char* what;
  const char* limit;
  // Brings a fresh station to the point before the change, then makes the change and measures.
  std::function<Cycles(Run&, Cycles phase)> trial;
  int decimals = 2;  // shown in ms
};

const Measurement kMeasurements[] = {
    {"CP change to adopted state, square wave on (B to C)", "",
     [](Run& r, Cycles phase) {
       r.plug_in();
       r.board().run_for(phase);
       r.set_vehicle(VehicleState::C);
       return r.until([&] { return r.state() == 2; }, "state C");
     }},
    {"CP change to adopted state, wave off, timer running (A to B)", "",
     [](Run& r, Cycles phase) {
       r.board().run_for(phase);
       r.set_vehicle(VehicleState::B);
       return r.until([&] { return r.state() == 1; }, "state B");
     }},
    {"CP change to adopted state, wave off, timer stopped (A to B)", "",
     [](Run& r, Cycles phase) {
       r.plug_in();
       r.unplug_to_stopped_timer();
       r.board().run_for(phase);
       r.set_vehicle(VehicleState::B);
       return r.until([&] { return r.state() == 1; }, "state B");
     }},
    {"Plug-in to square wave, timer running (first plug-in)", "",
     [](Run& r, Cycles phase) {
       r.board().run_for(phase);
       r.set_vehicle(VehicleState::B);
       return r.until_wave();
     }},
    {"Plug-in to square wave, timer stopped (later plug-in)", "",
     [](Run& r, Cycles phase) {
       r.plug_in();
       r.unplug_to_stopped_timer();
       r.board().run_for(phase);
       r.set_vehicle(VehicleState::B);
       return r.until_wave();
     }},
    {"B to C until the relay closes", "3000",
     [](Run& r, Cycles phase) {
       r.plug_in();
       r.board().run_for(phase);
       r.set_vehicle(VehicleState::C);
       return r.until_relay(true);
     }},
    {"C to B until the relay opens", "100",
     [](Run& r, Cycles phase) {
       r.charge();
       r.board().run_for(phase);
       r.set_vehicle(VehicleState::B);
       return r.until_relay(false);
     }},
    {"C to A until the relay opens", "100",
     [](Run& r, Cycles phase) {
       r.charge();
       r.board().run_for(phase);
       r.set_vehicle(VehicleState::A);
       return r.until_relay(false);
     }},
    {"C to D (ventilation asked) until the relay opens", "",
     [](Run& r, Cycles phase) {
       r.charge();
       r.board().run_for(phase);
       r.set_vehicle(VehicleState::D);
       return r.until_relay(false);
     }},
    {"D back to C until the relay closes (C settles for 2 s)", "3000",
     [](Run& r, Cycles phase) {
       r.charge();
       r.board().run_for(3s);
       r.set_vehicle(VehicleState::D);
       r.until_relay(false);
       r.board().run_for(phase);
       r.set_vehicle(VehicleState::C);
       return r.until_relay(true);
     }},
    {"Re-plugged at once after a charge: C until the relay closes", "3000",
     [](Run& r, Cycles phase) {
       r.charge();
       const Instant closed = r.board().now() - 200ms;
       r.set_vehicle(VehicleState::A);
       r.until_relay(false);
       r.board().run_for(phase);
       r.plug_in();
       r.set_vehicle(VehicleState::C);
       const Instant requested = r.board().now();
       r.until_relay(true);
       if (r.board().now() - closed < sim::cycles(3s)) {
         std::fprintf(stderr, "the relay closed again within 3 s\n");
         std::exit(1);
       }
       return r.board().now() - requested;
     }},
    {"Pilot shorted to earth (E) until the relay opens", "3000",
     [](Run& r, Cycles phase) {
       r.charge();
       r.board().run_for(phase);
       r.set_vehicle(VehicleState::E);
       return r.until_relay(false);
     }},
    {"Pilot held at -12 V (F) until the relay opens", "",
     [](Run& r, Cycles phase) {
       r.charge();
       r.board().run_for(phase);
       r.set_vehicle(VehicleState::F);
       return r.until_relay(false);
     }},
    {"Stop button during a pilot fault until it holds to the unplug", "",
     [](Run& r, Cycles phase) {
       r.pilot_fault();
       r.board().run_for(phase);
       r.station().press_stop(r.gun(), true);
       const Cycles held =
           r.until([&] { return r.variable(r.gun() == 1 ? "stop_seen" : "stop_seen_1") == 1; },
                   "the stop held");
       // Released, back in B and asking again: the gun must stay stopped.
       r.station().press_stop(r.gun(), false);
       r.set_vehicle(VehicleState::B);
       r.board().run_for(2s);
       r.set_vehicle(VehicleState::C);
       r.board().run_for(4s);
       if (r.relay_closed()) {
         std::fprintf(stderr, "the stop was forgotten\n");
         std::exit(1);
       }
       return held;
     }},
    {"Stop button until the relay opens", "",
     [](Run& r, Cycles phase) {
       r.charge();
       r.board().run_for(phase);
       r.station().press_stop(r.gun(), true);
       return r.until_relay(false);
     }},
    {"Emergency switch until the relay opens", "",
     [](Run& r, Cycles phase) {
       r.charge();
       r.board().run_for(phase);
       r.station().press_emergency(true);
       return r.until_relay(false);
     }},
    {"Ground-fault input (monitored) until the relay opens", "",
     [](Run& r, Cycles phase) {
       r.charge();
       r.board().run_for(phase);
       r.station().set_ground_fault(true);
       return r.until_relay(false);
     }},
    {"Crystal stops until the relay opens", "",
     [](Run& r, Cycles phase) {
       r.charge();
       r.board().run_for(phase);
       r.board().fail_crystal();
       return r.until_relay(false);
     },
     4},
};

double ms(Cycles d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  int trials = 11;
  std::filesystem::path image;
  std::string_view only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--image" && i + 1 < argc) {
      image = argv[++i];
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      trials = std::atoi(argv[i]);
      if (trials < 1) {
        std::fprintf(stderr, "usage: %s [trials >= 1] [--image FILE.elf] [--only TEXT]\n", argv[0]);
        return 2;
      }
    }
  }
  std::printf(
      "Reaction times on each gun of the %s, %d trials each, the change\n"
      "%.2f ms later in each trial than in the one before (ms; limit from the charging\n"
      "standard where it sets one); ground-fault monitoring is on\n\n",
      image.empty() ? "simulated station" : "shipped image on the emulated chip", trials,
      ms(kPhaseStep));
  std::printf("%-62s %3s %9s %9s %9s %7s\n", "what", "gun", "min", "typical", "max", "limit");
  for (const Measurement& m : kMeasurements) {
    if (std::string_view(m.what).find(only) == std::string_view::npos) {
      continue;
    }
    for (const int gun : {1, 2}) {
      std::vector<double> times;
      for (int i = 0; i < trials; ++i) {
        Run run(gun, image);
        times.push_back(ms(m.trial(run, kPhaseStep * i)));
      }
      std::sort(times.begin(), times.end());
      std::printf("%-62s %3d %9.*f %9.*f %9.*f %7s\n", m.what, gun, m.decimals, times.front(),
                  m.decimals, times[times.size() / 2], m.decimals, times.back(), m.limit);
    }
  }
  return 0;
}
