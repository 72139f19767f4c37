// A seeded random life of the station: vehicles on both guns that plug, charge, pause, misbehave
// (a pilot that flickers between C and D, shorted to earth, held at -12 V) and unplug, with their
// pilot levels spread across the charging standard's ranges; buttons, the emergency switch,
// ground faults, known and unknown tags, serial noise and line errors, configuration sessions,
// power cuts (also during record writes) and watchdog stalls, all under a safety monitor. Long
// stretches with nothing from outside are mostly charges on quiet lines, and noise comes in
// episodes on both lines, so the chip's steady-state skip can jump much of the time. The same
// seed gives the same life.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "rfid_reader.h"
#include "safety_monitor.h"
#include "service_terminal.h"
#include "station.h"

namespace sim {

struct SoakCounts {
  uint64_t actions = 0;
  uint64_t power_cuts = 0;
  uint64_t cuts_during_writes = 0;
  uint64_t stalls = 0;
  uint64_t config_sessions = 0;
  uint64_t tags = 0;
  uint64_t serial_noise = 0;
  // Start-ups that stored the defaults although a valid record was stored (must stay 0).
  uint64_t default_fallbacks = 0;
  // Configuration sessions sent back to back, and tags found stored that no frame sent whole
  // (must stay 0).
  uint64_t sessions_without_waiting = 0;
  uint64_t foreign_tags = 0;
  uint64_t flickers = 0;         // pilots alternating between C and D for a while
  uint64_t shorted_pilots = 0;   // vehicle changes to E
  uint64_t negative_pilots = 0;  // vehicle changes to F
  uint64_t crystal_stops = 0;    // each restored with a power cut
  // Long stretches with nothing from outside, and of them those lived as a charge (vehicles
  // plugged in and asking for energy on quiet lines).
  uint64_t long_stretches = 0;
  uint64_t long_charges = 0;
  // Noise episodes drawn (a line or both noisy), and the simulated time they lasted.
  uint64_t noise_episodes = 0;
  Cycles noisy{};
  // The range the drawn state-C levels covered (volts, high half).
  double lowest_c_volts = 99.0;
  double highest_c_volts = -99.0;
};

// The chip's tolerances a life runs with, drawn from its seed across the part's ranges: the
// converter's offset and gain error, the watchdog's oscillator, the flash's erase and program
// times (from typical to the most the part may take) and the crystal's start-up.
struct SoakTolerances {
  ConverterError converter;
  double lsi_hz = 32000.0;
  Cycles hse_startup{};
  Cycles page_erase{};
  Cycles double_word_program{};
};

struct SoakSettings {
  // Waits between actions are spread evenly on a log scale from 1 ms to this.
  Cycles longest_wait = cycles(std::chrono::minutes{5});
  // Set: the life runs on the emulated chip with this chip image (an ELF file).
  std::filesystem::path chip_image;
  // The simulated chip's steady-state skip; the life is the same either way.
  bool steady_state_skip = true;
  // The safety monitor's shortcut past checks that read nothing new; the life is the same either
  // way.
  bool monitor_shortcut = true;
};

class Soak {
 public:
  explicit Soak(uint64_t seed, SoakSettings settings = {});
  ~Soak() { station_.board().remove_observer(fallback_watch_); }
  Soak(const Soak&) = delete;
  Soak& operator=(const Soak&) = delete;

  // Lives on until the station's clock has advanced by `duration`.
  void run_for(Cycles duration);

  Station& station() { return station_; }
  const SafetyMonitor& monitor() const { return monitor_; }
  // The counts so far; the noisy time includes the episode under way.
  SoakCounts counts() const;
  const SoakTolerances& tolerances() const { return tolerances_; }

 private:
  Cycles random_wait();
  Cycles uniform(Cycles low, Cycles high);
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  std::string random_tag();
  void act();
  void power_on();
  void change_vehicle(int gun);
  void set_vehicle(int gun, VehicleState next);
  void draw_pilot(int gun, std::initializer_list<VehicleState> states);
  void flicker(int gun);
  void hold(const std::function<void(bool)>& press);
  void configuration_session();
  void serial_noise();
  void draw_line_noise();
  void set_line_noise(uint16_t gun1, uint16_t gun2);
  void long_stretch();
  void plug_in_to_charge(int gun);
  void unplug(int gun);
  void stall_watchdog();
  void stop_crystal();
  void check_stored_tags();
  void advance(Cycles d);

  std::mt19937_64 rng_;
  Cycles longest_wait_;
  SoakTolerances tolerances_;
  Station station_;
  SafetyMonitor monitor_;
  RfidReader reader_;
  std::vector<std::string> enrolled_;
  std::set<std::string> sent_tags_;
  Instant stall_until_{};
  std::optional<Instant> noisy_since_;
  SoakCounts counts_;
  // Watches every start-up: one that writes flash although a valid record was stored has fallen
  // back to the defaults.
  class FallbackWatch final : public McuObserver {
   public:
    FallbackWatch(const Board& board, uint64_t& count) : board_(board), count_(count) {}
    void powered(bool on, Instant /*at*/) override { starting(on); }
    void reset(ResetCause /*cause*/, Instant /*at*/) override { starting(true); }
    void serial_sent(uint8_t /*byte*/, Instant /*at*/) override { starting_ = false; }
    void flash_erased(uint32_t /*page*/, Instant /*at*/) override { written(); }
    void flash_programmed(uint32_t /*address*/, uint64_t /*value*/, Instant /*at*/) override {
      written();
    }
    // A stretch that repeats holds no start-up and no flash write.
    bool accepts_time_jump() const override { return true; }

   private:
    void starting(bool on) {
      starting_ = on;
      configured_ = on && board_.stored_record().has_value();
    }
    void written() {
      if (starting_ && configured_) {
        ++count_;
      }
      starting_ = false;
    }
    const Board& board_;
    uint64_t& count_;
    bool starting_ = false;
    bool configured_ = false;
  };
  FallbackWatch fallback_watch_{station_.board(), counts_.default_fallbacks};
};

}  // namespace sim
