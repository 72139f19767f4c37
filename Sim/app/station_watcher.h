// Watches the station from outside, as a person with a scope and a terminal would: relays,
// square waves with their frequency and duty, lights, buzzer, serial traffic, resets, flash
// writes, and (through the firmware's memory) the adopted pilot states and the boot window.
// It turns all of it into events for the log and answers the scenario's expectations.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "board.h"
#include "event_log.h"
#include "sim/observer.h"

namespace evse {

struct PwmPeriod {
  double hz;
  double percent;
};

// The lit colours of a light as the log and the scenarios write them: "red+blue", or "dark".
std::string colours(const std::array<bool, 3>& lit);

class StationWatcher final : public sim::McuObserver {
 public:
  StationWatcher(sim::Board& board, EventLog& log);
  ~StationWatcher() override;
  StationWatcher(const StationWatcher&) = delete;
  StationWatcher& operator=(const StationWatcher&) = delete;

  // Looks at what has no event of its own; called between the firmware's instructions.
  void poll(sim::Instant now);
  // Events that may still be added happened no earlier than this.
  sim::Instant earliest_open() const;

  bool relay_closed(int gun) const;
  bool pwm_on(int gun) const { return pwm_[index(gun)].enabled; }
  std::optional<PwmPeriod> last_period(int gun) const { return pwm_[index(gun)].last; }
  std::array<bool, 3> light(int gun) const;  // red, green, blue lit
  bool buzzer_sounding(sim::Instant now) const;
  // The adopted pilot state: 0 to 3 for A to D, nothing before the first classification or
  // while unpowered.
  std::optional<int> state(int gun) const;

  void pin_changed(sim::PinId pin, sim::PinState state, sim::Instant at) override;
  void pwm_output(int channel, bool enabled, sim::Instant at) override;
  void serial_sent(uint8_t byte, sim::Instant start) override;
  void serial_arriving(uint8_t byte, sim::Instant start) override;
  void reset(sim::ResetCause cause, sim::Instant at) override;
  void powered(bool on, sim::Instant at) override;
  void flash_erased(uint32_t page, sim::Instant at) override;
  void flash_programmed(uint32_t address, uint64_t value, sim::Instant at) override;
  void repeat_search_started(sim::Instant at) override;
  bool accepts_time_jump() const override;
  void time_jumped(sim::Cycles by) override;

 private:
  struct Pwm {
    bool enabled = false;
    std::optional<sim::Instant> rise;
    std::optional<sim::Instant> fall;
    std::optional<PwmPeriod> last;
    // The cycles that `last` was computed from.
    sim::Cycles period{};
    sim::Cycles high_time{};
    std::string reported;
  };
  struct Burst {
    std::string bytes;
    sim::Instant start{};
    sim::Instant end{};
  };
  struct Light {
    std::array<bool, 3> lit{};
    std::optional<sim::Instant> changed;
    std::string reported = "dark";
  };
  static size_t index(int gun) { return static_cast<size_t>(gun - 1); }
  void on_pwm_edge(int gun, bool high, sim::Instant at);
  void add_byte(Burst& burst, const char* direction, uint8_t byte, sim::Instant start);
  void end_burst(Burst& burst, const char* direction);
  void report_light(int gun);

  sim::Board& board_;
  EventLog& log_;
  std::array<Pwm, 2> pwm_;
  std::array<Light, 2> lights_;
  std::array<bool, 2> relays_{};
  Burst sent_;
  Burst received_;
  bool buzzer_on_ = false;
  sim::Instant buzzer_toggled_{};
  std::array<uint8_t, 2> states_{10, 10};
  std::array<bool, 2> starting_{};  // powered on, the start-up not yet seen
  uint8_t window_closed_ = 0;
  uint8_t config_mode_ = 0;
  const volatile uint8_t* state_gun1_;
  const volatile uint8_t* state_gun2_;
  const volatile uint8_t* window_;
  const volatile uint8_t* configuration_;
  // What the steady-state skip's search started from.
  uint64_t logged_at_search_ = 0;
  bool recently_logged_ = false;
  std::array<std::optional<sim::Instant>, 4> edges_at_search_{};
};

}  // namespace evse
