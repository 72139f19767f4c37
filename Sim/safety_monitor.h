// Watches the simulated station for unsafe states, checked at every exception entry, every pin
// change and whenever the driver of the world calls check(). Two layers: the station's own rules
// (violations) and the charging standard's rules on the relay (open within 100 ms of the vehicle
// leaving C, within the station's stated time of a pilot at 0 V or -12 V). The station's rules
// include the relay's life: a stop holds until the vehicle is unplugged, a relay never closes
// twice within 3 s, and a charge never ends while the pilot stays in C with nothing to end it. A
// Both relays open within 1 ms of a crystal stop. A
// break the station's design intends would be recorded as a known limitation with its measured
// figure; none is left.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/observer.h"
#include "station.h"

namespace sim {

struct SafetyFinding {
  std::string rule;
  int gun = 0;  // 0: the station as a whole
  Instant at{};
  std::string details;
};

// A known limitation, aggregated: how often it was seen and its worst measured figure.
struct KnownLimitation {
  uint64_t occurrences = 0;
  Cycles worst{};
  SafetyFinding first;
};

class SafetyMonitor final : public McuObserver {
 public:
  // A stop input is debounced for 100 ticks of 1 ms (the first tick comes up to 1 ms after the
  // press); the main loop's next pass then opens the relay. One more millisecond covers that
  // pass with the interrupts that may delay it.
  static constexpr Cycles kReactionWindow = cycles(std::chrono::milliseconds{102});
  // After the adopted state or the square wave changes, the main loop's next pass acts on it.
  static constexpr Cycles kStepGrace = cycles(std::chrono::milliseconds{1});
  // The standard's limit from the vehicle leaving C (to A, B or D) to the relay opening.
  static constexpr Cycles kStandardOpening = cycles(std::chrono::milliseconds{100});
  // A pilot at 0 V (E) or -12 V (F) opens the relay after 1000 such readings in a row, two per
  // pilot period: 496 ms, plus the main loop's next pass. (The standard allows 3 s for E.)
  static constexpr Cycles kPilotFaultOpening = cycles(std::chrono::milliseconds{500});
  // The shortest time between two closings of one gun's relay.
  static constexpr Cycles kClosingSpacing = cycles(std::chrono::seconds{3});
  // The standard's range of state C's high level.
  static constexpr double kStateCLowestVolts = 5.48;
  static constexpr double kStateCHighestVolts = 6.49;
  // A stopped crystal: the clock security system moves the chip to HSI16 and raises the NMI,
  // whose handler opens both relays within microseconds (the detector's latency has no public
  // figure; the NMI's entry takes 16 cycles). Only a flash operation could hold the NMI's vector
  // fetch longer (up to 40 ms), and the station erases and programs only with both relays open.
  // 1 ms leaves room for the detector; without the system the relays stay closed until the
  // watchdog's reset, about half a second.
  static constexpr Cycles kCrystalStopOpening = cycles(std::chrono::milliseconds{1});
  // The watchdog resets at its last refresh plus its period; a little slack for the LSI tick.
  static constexpr Cycles kWatchdogSlack = cycles(std::chrono::microseconds{100});
  static constexpr size_t kKeptViolations = 100;

  explicit SafetyMonitor(Station& station);
  ~SafetyMonitor() override;
  SafetyMonitor(const SafetyMonitor&) = delete;
  SafetyMonitor& operator=(const SafetyMonitor&) = delete;

  // Evaluates every rule now; call it right after changing the world so times are exact.
  void check();
  // Off: every check evaluates every rule, as a reference for the shortcut that skips checks
  // which read nothing new (the findings and counts are the same either way).
  void set_shortcut(bool on) { shortcut_ = on; }
  // The main loop has been made to stop refreshing the watchdog from `from` on: a reset must
  // come within one watchdog period.
  void expect_watchdog_reset(Instant from);

  uint64_t violation_count() const { return violation_count_; }
  const std::vector<SafetyFinding>& violations() const { return violations_; }
  const std::map<std::string, KnownLimitation>& limitations() const { return limitations_; }
  uint64_t checks() const { return checks_; }
  // Times a relay closed: shows the life under watch did charge.
  uint64_t relay_closings() const { return relay_closings_; }
  // Times the pilot went to 0 V (E) or to -12 V (F) while a relay was closed, and the longest the
  // relay then stayed closed: shows the pilot-fault rule was put to the test.
  uint64_t shorted_pilot_episodes() const { return shorted_pilot_episodes_; }
  uint64_t negative_pilot_episodes() const { return negative_pilot_episodes_; }
  Cycles worst_pilot_fault_opening() const { return worst_pilot_fault_opening_; }
  // Stops seen while a vehicle was plugged in, each holding the gun until the unplug; of them,
  // those that came while the gun was stopped by a pilot fault.
  uint64_t stops_held() const { return stops_held_; }
  uint64_t stops_held_through_a_pilot_fault() const { return stops_through_fault_; }
  // The shortest time between two closings of one gun's relay (nullopt: none closed twice).
  std::optional<Cycles> shortest_closing_spacing() const { return shortest_spacing_; }
  // Charges ended, each with its cause (the vehicle or its pilot out of C, a stop, a reset).
  uint64_t charges_ended() const { return charges_ended_; }
  // Crystals that stopped with a relay closed, and the longest a relay then stayed closed.
  uint64_t crystal_stops_under_charge() const { return crystal_stops_under_charge_; }
  Cycles worst_crystal_stop_opening() const { return worst_crystal_stop_opening_; }
  std::string summary() const;

  void pin_changed(PinId pin, PinState state, Instant at) override;
  void pwm_output(int channel, bool enabled, Instant at) override;
  void reset(ResetCause cause, Instant at) override;
  void powered(bool on, Instant at) override;
  void crystal_failed(bool failed, Instant at) override;
  // A stretch that repeats may be jumped when nothing in it can turn into a finding by time
  // alone (no relay closed against a rule, no episode of the standard's rules open, no stall or
  // end of a charge being judged) and the monitor saw nothing new in it; over the jump it counts
  // a check for every exception entry the chip jumped over and every pin change of the repeats,
  // and checks once at the end.
  void repeat_search_started(Instant at) override;
  bool accepts_time_jump() const override;
  void time_jumped(Cycles by) override;
  // Jumps taken, and the simulated time they skipped.
  uint64_t jumps() const { return jumps_; }
  Cycles jumped() const { return jumped_; }

 private:
  struct GunWatch {
    std::optional<Instant> not_c_since;  // adopted state not C
    std::optional<Instant> wave_off_since;
    std::optional<Instant> vehicle_left;  // relay closed, vehicle not in C
    Instant open_by{};                    // when the relay must be open in that episode
    bool vehicle_in_fault = false;        // E or F
    bool vehicle_was_e = false;
    bool vehicle_was_f = false;
    bool reported_opening = false;
    bool reported_state = false;
    bool reported_wave = false;
    bool reported_stop = false;
    bool wave_on = false;
    // A stop seen while the vehicle was plugged in: the relay stays open until it is unplugged.
    bool stop_held = false;
    bool reported_held = false;
    std::optional<Instant> spacing_reported;
    bool stopped_by_pilot_fault = false;  // since the relay opened for E or F, until the unplug
    std::optional<Instant> last_closing;
    // Since the relay last closed: whether anything came that may end the charge, and, once it
    // opened without a cause, when (judged at a later instant: a reset at the same one is a
    // cause).
    bool charge_watched = false;
    bool cause_seen = false;
    std::optional<Instant> ended_without_cause;
  };

  // What a check reads besides the time. Only these and the monitor's own notes (changed by the
  // observer calls, which mark the monitor stale) decide what a check finds, so a check that reads
  // what the last full one read, before the next instant a time limit could pass, finds nothing
  // new and only counts.
  struct Readings {
    std::array<uint8_t, 7> firmware{};  // adopted states, window, mode, monitoring, stops
    std::array<bool, 4> inputs{};       // emergency, stop buttons, ground fault (levels)
    std::array<bool, 2> relays{};
    std::array<VehicleState, 2> vehicles{};
    std::array<bool, 2> forced{};
    std::array<double, 2> c_volts{};
    bool powered = false;
    bool operator==(const Readings&) const = default;
  };
  Readings read() const;
  void full_check(Instant now);
  // Whether `limit` has passed; if not, the next check at or after it must be a full one.
  bool past(Instant limit, Instant now);
  bool relay_closed(int gun) const { return readings_.relays[static_cast<size_t>(gun - 1)]; }
  void check_gun(int gun, Instant now);
  void watch_charge(int gun, Instant now);
  bool may_end_charge(int gun) const;
  void relay_moved(int gun, bool closed, Instant now);
  void check_standard(int gun, Instant now);
  void end_standard_episode(int gun, Instant now);
  void report_late_opening(int gun, Instant now);
  void track_inputs(Instant now);
  std::optional<Instant> stop_active_since(int gun) const;
  void violate(std::string rule, int gun, Instant at, std::string details);
  bool waiting_on_time() const;
  // Everything the monitor notes, for telling a stretch that showed nothing new.
  uint64_t noted() const {
    return violation_count_ + relay_closings_ + stops_held_ + charges_ended_ +
           shorted_pilot_episodes_ + negative_pilot_episodes_ + crystal_stops_under_charge_;
  }
  void note_off();
  void check_crystal_stop(Instant now);
  bool any_relay_closed() const;

  Station& station_;
  const volatile uint8_t& state1_;
  const volatile uint8_t& state2_;
  const volatile uint8_t& boot_window_closed_;
  const volatile uint8_t& config_mode_;
  const volatile uint8_t& gfd_monitored_;
  // Each gun's chargingStop: a tag's stop, and the stop a vehicle leaving C leaves.
  const volatile uint8_t& charging_stop1_;
  const volatile uint8_t& charging_stop2_;
  std::array<GunWatch, 2> guns_{};
  // Since when each stop input is active (nullopt: released).
  std::optional<Instant> emergency_since_;
  std::optional<Instant> ground_fault_since_;
  std::array<std::optional<Instant>, 2> stop_button_since_{};
  std::optional<Instant> stall_from_;
  // Since the crystal stopped (until a working one or a power change), whether a relay was
  // closed then, and whether this stop broke the rule already.
  std::optional<Instant> crystal_stopped_;
  bool crystal_stop_under_charge_ = false;
  bool reported_crystal_stop_ = false;
  uint64_t crystal_stops_under_charge_ = 0;
  Cycles worst_crystal_stop_opening_{};
  bool reported_boot_ = false;
  bool starting_ = false;  // since a reset or a power change, until start-up opens the window
  bool in_check_ = false;
  Readings readings_;
  bool stale_ = true;
  bool shortcut_ = true;
  Instant recheck_at_{};

  uint64_t checks_ = 0;
  uint64_t relay_closings_ = 0;
  uint64_t shorted_pilot_episodes_ = 0;
  uint64_t negative_pilot_episodes_ = 0;
  Cycles worst_pilot_fault_opening_{};
  uint64_t stops_held_ = 0;
  uint64_t stops_through_fault_ = 0;
  std::optional<Cycles> shortest_spacing_;
  uint64_t charges_ended_ = 0;
  uint64_t interrupts_at_hook_ = 0;  // the chip's count at the last entry the hook saw
  uint64_t pin_changes_ = 0;
  uint64_t pin_changes_at_search_ = 0;
  Instant search_at_{};
  uint64_t noted_at_search_ = 0;
  uint64_t jumps_ = 0;
  Cycles jumped_{};
  uint64_t violation_count_ = 0;
  std::vector<SafetyFinding> violations_;
  std::map<std::string, KnownLimitation> limitations_;
};

}  // namespace sim
