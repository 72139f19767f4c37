// The simulator's event log: events come in from several watchers, some of them known only a
// little after they happened (a burst of serial bytes, the end of a buzzer burst); the log keeps
// them until a watermark passes and prints them in time order, as text or as JSON Lines.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sim/clock.h"

namespace evse {

struct Event {
  sim::Instant at;
  std::string source;
  std::string text;
};

class EventLog {
 public:
  enum class Format { Text, Json, None };
  EventLog(std::ostream& out, Format format) : out_(out), format_(format) {}

  void add(sim::Instant at, std::string source, std::string text);
  // Prints every held event at or before `up_to`, oldest first.
  void flush(sim::Instant up_to);
  void flush_all() { flush(sim::kNever); }
  // Everything printed so far, for tools and tests.
  const std::vector<Event>& printed() const { return printed_; }
  // How many events were added so far.
  uint64_t added() const { return added_; }
  // The latest instant of an event added so far.
  sim::Instant last_added_at() const { return last_added_at_; }
  // Decides whether an event is written, and may reword it; printed() keeps every event as is.
  using Filter = std::function<bool(Event&)>;
  void set_filter(Filter filter) { filter_ = std::move(filter); }

 private:
  void print(const Event& event);

  std::ostream& out_;
  Format format_;
  std::vector<Event> held_;
  std::vector<Event> printed_;
  Filter filter_;
  uint64_t added_ = 0;
  sim::Instant last_added_at_{};
};

// Text with the bytes a terminal would not show written as C escapes, in double quotes.
std::string quoted_bytes(const std::string& bytes);
// Text from outside (a file name, a typed line) in a message: control characters other than the
// line end as \xHH, so that a message cannot move the cursor or clear the screen.
std::string printable_text(std::string_view text);

}  // namespace evse
