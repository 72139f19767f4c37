/*
 * Drives a simulated station through a scenario's timed steps and gathers what went wrong as text.
 * run() alternates between advance_to(), which moves the board's clock, and perform() or expect(),
 * which act at the instant reached. on_watch() is the meeting point: the board calls it while
 * running, and advance_to() and expect() call it too, to refresh the watcher and settle open
 * windows that now hold. Windows wait in pending_ until they hold or their deadline passes;
 * settle() records either result, and failures_ collects broken register rules as well as failed
 * expectations.
 */
#include "scenario_runner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace evse {
namespace {

// Indexed by the watcher's state number, 0 to 3.
constexpr const char* kStates[] = {"A", "B", "C", "D"};

std::string two_decimals(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// A plain cast, so the scenario's Vehicle and the simulator's VehicleState must number their
// enumerators alike.
sim::VehicleState vehicle_state(Vehicle v) {
  return static_cast<sim::VehicleState>(v);
}

}  // namespace

ScenarioRunner::ScenarioRunner(sim::Station& station, EventLog& log, VcdWriter* vcd)
    : station_(station), board_(station.board()), log_(log), vcd_(vcd), watcher_(board_, log) {
  board_.set_watch([this] { on_watch(); });
  // Between the steps the skip may jump over repeats unless a window is open: a window is
  // judged at the instant its expectation first holds.
  board_.set_watch_allows_jump([this] { return pending_.empty(); });
}

// Both callbacks capture `this`, and the board is only referred to here, not owned. Left in place,
// they would point at a destroyed runner the next time the board ran.
ScenarioRunner::~ScenarioRunner() {
  board_.set_watch(nullptr);
  board_.set_watch_allows_jump(nullptr);
}

void ScenarioRunner::on_watch() {
  const sim::Instant now = board_.now();
  // A register rule the firmware broke on a checking chip fails the run.
  for (; rules_seen_ < board_.chip().rule_violation_count(); ++rules_seen_) {
    const auto violation = board_.chip().rule_violation(rules_seen_);
    log_.add(violation.at, "rule", "BROKEN " + violation.text);
    if (!violation.explanation.empty()) {
      // Once, on standard error, also under --quiet: where the core was and why.
      *diagnostics_ << "evse-sim: " << violation.explanation << std::endl;
    }
    failures_.push_back("register rule broken at " + std::to_string(sim::seconds(violation.at)) +
                        " s: " + violation.text);
  }
  // The watcher must be polled before anything below: the state comparison and holds() both read
  // what it last saw.
  watcher_.poll(now);
  for (int gun = 1; gun <= 2; ++gun) {
    const auto state = watcher_.state(gun);
    // Guns count from 1, the array from 0. Both entries start empty, so the first state adopted is
    // passed on as a change, and so is a return to none.
    if (state != states_[static_cast<size_t>(gun - 1)]) {
      states_[static_cast<size_t>(gun - 1)] = state;
      if (vcd_ != nullptr) {
        vcd_->state_adopted(gun, state, now);
      }
    }
  }
  // Windows are tried in the order they were opened. With two serial windows this matters, because
  // settling the first moves serial_cursor_ before the second is tested.
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (holds(it->expectation)) {
      settle(*it, true);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

// Records the result only; removing the entry from pending_ is left to the caller. A true `held`
// must come straight from holds(), with nothing moving the cursor in between.
void ScenarioRunner::settle(const Pending& pending, bool held) {
  if (held) {
    // A matched text is consumed: the next serial expectation looks after it.
    if (const auto* serial = std::get_if<SerialExpectation>(&pending.expectation)) {
      // With "READY OK" sent and the cursor at 0, a match for "OK" is found at 6 and moves the
      // cursor to 8, so the same "OK" cannot satisfy a second expectation. The search cannot miss
      // here, since holds() has just found the text from the same cursor; a miss would make the
      // sum wrap round.
      serial_cursor_ = board_.sent_text().find(serial->text, serial_cursor_) + serial->text.size();
    }
    log_.add(board_.now(), "expect", "ok " + pending.where);
    return;
  }
  const std::string failure = pending.where + ": seen " + seen(pending.expectation);
  log_.add(board_.now(), "expect", "FAILED " + failure);
  failures_.push_back(failure);
}

void ScenarioRunner::flush_outputs() {
  // The watermark stays at least 2 ms behind the clock and never passes the watcher's earliest
  // open instant. At 50 ms with something open since 30 ms it is 30 ms; with nothing open before
  // 48 ms it is 48 ms. Log and waveform get the same limit.
  const sim::Instant watermark =
      std::min(board_.now() - sim::cycles(std::chrono::milliseconds{2}), watcher_.earliest_open());
  log_.flush(watermark);
  if (vcd_ != nullptr) {
    vcd_->flush(watermark);
  }
}

// Runs in stretches that end at the nearest deadline. From 1 s to 3 s with a window closing at 2
// s, the board runs to 2 s, the window is judged, and a second stretch covers the rest. A `t` that
// is not ahead of the clock does nothing.
void ScenarioRunner::advance_to(sim::Instant t) {
  while (board_.now() < t) {
    // Stop at every window's end, so that a window is judged exactly when it closes.
    sim::Instant stop = t;
    for (const Pending& p : pending_) {
      stop = std::min(stop, p.deadline);
    }
    // The target is never put behind the board's present time, even if a deadline already lies
    // there.
    board_.run_until(std::max(stop, board_.now()));
    // A last look before the deadlines are applied: an expectation that holds exactly when its
    // window closes still passes. Whatever remains in pending_ with its deadline reached has
    // failed.
    on_watch();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->deadline <= board_.now()) {
        settle(*it, false);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    flush_outputs();
  }
}

bool ScenarioRunner::perform(const Action& action) {
  const sim::Instant now = board_.now();
  // The visitor needs an overload for each alternative of Action, so a new kind of action without
  // one does not compile. `now` is taken once, so everything an action logs bears the same time.
  struct Performer {
    ScenarioRunner& r;
    sim::Instant now;
    bool operator()(const PowerAction& a) {
      // The two tests overlap on purpose of the kinds: On skips the first, Off skips the second,
      // and a kind that is neither passes both, which switches off and then on again.
      if (a.kind != PowerAction::Kind::On) {
        r.board_.power_off();
      }
      if (a.kind != PowerAction::Kind::Off) {
        r.board_.power_on();
      }
      return true;
    }
    bool operator()(const VehicleAction& a) {
      r.station_.set_vehicle(a.gun, vehicle_state(a.state));
      if (r.vcd_ != nullptr) {
        r.vcd_->pilot_changed(now);
      }
      // The letter is picked by the enumerator's number, so Vehicle has to run from A as 0 to F as
      // 5.
      r.log_.add(now, "gun" + std::to_string(a.gun),
                 std::string("vehicle ") + "ABCDEF"[static_cast<int>(a.state)]);
      return true;
    }
    bool operator()(const CpAction& a) {
      r.station_.force_cp_counts(a.gun, a.counts);
      return true;
    }
    bool operator()(const NoiseAction& a) {
      r.station_.set_noise(a.gun, a.amplitude);
      return true;
    }
    bool operator()(const SupplyAction& a) {
      // Works on a copy of the gun's present settings, so that only the source voltage changes and
      // the rest of the circuit is written back as it was.
      sim::PilotCircuitSettings circuit = r.station_.pilot_circuit(a.gun);
      circuit.source_volts = a.volts;
      r.station_.set_pilot_circuit(a.gun, circuit);
      char text[32];
      std::snprintf(text, sizeof text, "supply %.2f V", a.volts);
      r.log_.add(now, "gun" + std::to_string(a.gun), text);
      if (r.vcd_ != nullptr) {
        r.vcd_->pilot_changed(now);
      }
      return true;
    }
    bool operator()(const InputAction& a) {
      using Input = InputAction::Input;
      const char* press = a.active ? "press" : "release";
      switch (a.input) {
        case Input::StopGun1:
          r.station_.press_stop(1, a.active);
          r.log_.add(now, "gun1", std::string("stop ") + press);
          break;
        case Input::StopGun2:
          r.station_.press_stop(2, a.active);
          r.log_.add(now, "gun2", std::string("stop ") + press);
          break;
        case Input::Button1:
          r.station_.press_user_button1(a.active);
          r.log_.add(now, "button1", press);
          break;
        case Input::Emergency:
          r.station_.press_emergency(a.active);
          r.log_.add(now, "emergency", press);
          break;
        case Input::GroundFault:
          r.station_.set_ground_fault(a.active);
          r.log_.add(now, "gfd", a.active ? "fault" : "clear");
          break;
      }
      return true;
    }
    bool operator()(const RfidAction& a) {
      // Both guns' authorizations are recorded before the bytes go out. tag_outcome() later
      // compares against them, so taking them after the send could hide what the tag changed.
      r.last_tag_ = PresentedTag{
          a.tag, now, {gun_authorization(r.station_, 1), gun_authorization(r.station_, 2)}};
      // The tag travels between the control characters STX (2) and ETX (3).
      r.board_.send("\x02" + a.tag + "\x03");
      return true;
    }
    bool operator()(const SendAction& a) {
      r.board_.send(a.bytes);
      return true;
    }
    bool operator()(const SerialErrorAction& a) {
      // In the order of the action's fault numbers, which are also cast directly to
      // sim::SerialError below; all three orders must agree.
      static constexpr const char* kNames[] = {"framing", "noise", "overrun"};
      r.log_.add(now, "serial",
                 std::string(kNames[static_cast<int>(a.fault)]) + " error on the next byte");
      r.board_.inject_serial_error(static_cast<sim::SerialError>(a.fault));
      return true;
    }
    bool operator()(const WatchdogStallAction& a) {
      char text[64];
      std::snprintf(text, sizeof text, "main loop stalls for %.3f s", sim::seconds(a.duration));
      r.log_.add(now, "station", text);
      r.board_.stall_watchdog_refresh(a.duration);
      return true;
    }
    bool operator()(const FlashFailAction& a) {
      r.board_.fail_flash_program_at(a.double_word);
      return true;
    }
    bool operator()(const CrystalAction& a) {
      r.log_.add(now, "station", a.failed ? "the crystal stops" : "the crystal works again");
      r.board_.fail_crystal(a.failed);
      return true;
    }
    // The only action that returns false, which makes run() stop taking steps.
    bool operator()(const EndAction&) { return false; }
  };
  return std::visit(Performer{*this, now}, action);
}

// Tests without changing anything, so it can be repeated at every watch. It judges the watcher's
// last poll, which is why on_watch() has to come first.
bool ScenarioRunner::holds(const Expectation& expectation) const {
  const sim::Instant now = board_.now();
  struct Check {
    const ScenarioRunner& r;
    sim::Instant now;
    bool operator()(const RelayExpectation& e) const {
      return r.watcher_.relay_closed(e.gun) == e.closed;
    }
    bool operator()(const PwmExpectation& e) const {
      switch (e.kind) {
        case PwmExpectation::Kind::Off:
          return !r.watcher_.pwm_on(e.gun);
        case PwmExpectation::Kind::On:
          return r.watcher_.pwm_on(e.gun);
        case PwmExpectation::Kind::Measured:
          break;
      }
      // A measured wave needs the generator on and one complete period; until then the expectation
      // does not hold, whatever its figures.
      const auto period = r.watcher_.last_period(e.gun);
      return r.watcher_.pwm_on(e.gun) && period && two_decimals(period->hz) == two_decimals(e.hz) &&
             two_decimals(period->percent) == two_decimals(e.percent);
    }
    bool operator()(const LightExpectation& e) const {
      return r.watcher_.light(e.gun) == std::array<bool, 3>{e.red, e.green, e.blue};
    }
    bool operator()(const BuzzerExpectation& e) const {
      return r.watcher_.buzzer_sounding(now) == e.sounding;
    }
    bool operator()(const StateExpectation& e) const {
      const auto state = r.watcher_.state(e.gun);
      // An expectation without a state asks that none be adopted. With one, an empty watcher state
      // compares unequal and so does not hold.
      return e.state ? state == static_cast<int>(*e.state) : !state.has_value();
    }
    bool operator()(const SerialExpectation& e) const {
      return r.board_.sent_text().find(e.text, r.serial_cursor_) != std::string::npos;
    }
    bool operator()(const ResetsExpectation& e) const {
      return r.board_.watchdog_resets() == e.count;
    }
  };
  return std::visit(Check{*this, now}, expectation);
}

// The counterpart of holds() for failure messages: it reads the same sources at the same instant,
// so the text shows the value that was judged.
std::string ScenarioRunner::seen(const Expectation& expectation) const {
  const sim::Instant now = board_.now();
  struct Describe {
    const ScenarioRunner& r;
    sim::Instant now;
    std::string operator()(const RelayExpectation& e) const {
      return r.watcher_.relay_closed(e.gun) ? "closed" : "open";
    }
    std::string operator()(const PwmExpectation& e) const {
      if (!r.watcher_.pwm_on(e.gun)) {
        return "off";
      }
      const auto period = r.watcher_.last_period(e.gun);
      return period
                 ? "on, " + two_decimals(period->hz) + "Hz " + two_decimals(period->percent) + "%"
                 : "on, no complete period yet";
    }
    std::string operator()(const LightExpectation& e) const {
      return colours(r.watcher_.light(e.gun));
    }
    std::string operator()(const BuzzerExpectation&) const {
      return r.watcher_.buzzer_sounding(now) ? "sounding" : "silent";
    }
    std::string operator()(const StateExpectation& e) const {
      const auto state = r.watcher_.state(e.gun);
      return state ? kStates[*state] : "none";
    }
    std::string operator()(const SerialExpectation&) const {
      // Shows only what came after the last matched text, the part that was searched. The cursor
      // may equal the text's length, which gives an empty rest, but substr throws if it lies
      // beyond.
      return quoted_bytes(r.board_.sent_text().substr(r.serial_cursor_));
    }
    std::string operator()(const ResetsExpectation&) const {
      return std::to_string(r.board_.watchdog_resets());
    }
  };
  return std::visit(Describe{*this, now}, expectation);
}

void ScenarioRunner::expect(const Expectation& expectation, std::optional<sim::Cycles> within,
                            const std::string& where) {
  // Brings the watcher up to date and lets older windows settle first, so that they take their
  // serial text before this expectation looks for its own.
  on_watch();
  if (within) {
    pending_.push_back(Pending{expectation, board_.now() + *within, where});
    on_watch();  // it may hold already
    return;
  }
  // Without a window the verdict falls at once and nothing enters pending_; the deadline given
  // here is only a filler that settle() does not read.
  settle(Pending{expectation, board_.now(), where}, holds(expectation));
}

// Runs on to the latest deadline, while advance_to() still judges each window at its own: with
// windows ending at 4 s and 6 s, the first is decided at 4 s and the clock stops at 6 s.
void ScenarioRunner::finish() {
  sim::Instant last = board_.now();
  for (const Pending& p : pending_) {
    last = std::max(last, p.deadline);
  }
  advance_to(last);
  log_.flush_all();
  if (vcd_ != nullptr) {
    vcd_->flush(sim::kNever);
  }
}

std::vector<std::string> ScenarioRunner::run(const Scenario& scenario) {
  board_.power_on();
  // The station gets one second after the last step to react: a last step at 5 s ends the run at 6
  // s. This takes the last step as the latest, so steps must be in time order. An empty scenario
  // ends at 0.
  sim::Instant end = scenario.steps.empty()
                         ? sim::Instant{}
                         : scenario.steps.back().at + sim::cycles(std::chrono::seconds{1});
  for (const Step& step : scenario.steps) {
    advance_to(step.at);
    const std::string where = scenario.name + ":" + std::to_string(step.line) + ": " + step.text;
    if (const auto* action = std::get_if<Action>(&step.command)) {
      if (!perform(*action)) {
        // `end` drops the extra second and the steps after it. Windows still open are not cut
        // short, because finish() runs on to their deadlines.
        end = step.at;
        break;
      }
    } else {
      expect(std::get<Expectation>(step.command), step.within, where);
    }
  }
  advance_to(std::max(end, board_.now()));
  finish();
  return failures_;
}

}  // namespace evse
