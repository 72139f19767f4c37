// Carries out scenario commands on a simulated station and checks its expectations: at their
// time, or, with a window, at any instant of it while later commands go on.
#pragma once

#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "event_log.h"
#include "scenario.h"
#include "station.h"
#include "station_panel.h"
#include "station_watcher.h"
#include "vcd_writer.h"

namespace evse {

class ScenarioRunner {
 public:
  ScenarioRunner(sim::Station& station, EventLog& log, VcdWriter* vcd);
  ~ScenarioRunner();
  ScenarioRunner(const ScenarioRunner&) = delete;
  ScenarioRunner& operator=(const ScenarioRunner&) = delete;

  // Runs every step (the station is powered at 0); returns the failures, each as
  // "file:line: expect ...: seen ...".
  std::vector<std::string> run(const Scenario& scenario);

  // Single steps, for live use: time moves only through advance_to.
  void advance_to(sim::Instant t);
  // Carries out an action now; returns false for `end`.
  bool perform(const Action& action);
  void expect(const Expectation& expectation, std::optional<sim::Cycles> within,
              const std::string& where);
  // Closes every open window (running on to its end) and flushes the outputs.
  void finish();
  const std::vector<std::string>& failures() const { return failures_; }
  // Where a core fault's explanation goes (standard error unless set).
  void set_diagnostics(std::ostream& out) { diagnostics_ = &out; }
  StationWatcher& watcher() { return watcher_; }
  EventLog& log() { return log_; }
  const EventLog& log() const { return log_; }
  sim::Station& station() { return station_; }
  // The last tag the reader presented, for the panel to tell what came of it.
  const std::optional<PresentedTag>& last_tag() const { return last_tag_; }

 private:
  struct Pending {
    Expectation expectation;
    sim::Instant deadline;
    std::string where;
  };
  bool holds(const Expectation& expectation) const;
  std::string seen(const Expectation& expectation) const;
  void on_watch();
  void settle(const Pending& pending, bool held);
  void flush_outputs();

  sim::Station& station_;
  sim::Board& board_;
  EventLog& log_;
  VcdWriter* vcd_;
  StationWatcher watcher_;
  std::vector<Pending> pending_;
  std::vector<std::string> failures_;
  size_t serial_cursor_ = 0;
  size_t rules_seen_ = 0;
  std::ostream* diagnostics_ = &std::cerr;
  std::array<std::optional<int>, 2> states_{};
  std::optional<PresentedTag> last_tag_;
};

}  // namespace evse
