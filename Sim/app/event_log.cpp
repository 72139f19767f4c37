/*
 * Collects events that may be reported out of time order and writes them sorted, as text or JSON
 * lines. add() only holds an event; flush() releases those up to a given instant, so output is in
 * order only if nothing earlier is added afterwards. Two helpers make raw bytes readable.
 */
#include "event_log.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace evse {

void EventLog::add(sim::Instant at, std::string source, std::string text) {
  held_.push_back(Event{at, std::move(source), std::move(text)});
  ++added_;
  // The maximum, because an event may be added after a later one.
  last_added_at_ = std::max(last_added_at_, at);
}

void EventLog::flush(sim::Instant up_to) {
  // Stable: events of one instant keep the order in which they were seen.
  std::stable_sort(held_.begin(), held_.end(),
                   [](const Event& a, const Event& b) { return a.at < b.at; });
  // Relies on the sort above; an event exactly at up_to is still printed.
  const auto end =
      std::find_if(held_.begin(), held_.end(), [&](const Event& e) { return e.at > up_to; });
  for (auto it = held_.begin(); it != end; ++it) {
    print(*it);
  }
  held_.erase(held_.begin(), end);
}

void EventLog::print(const Event& original) {
  // Recorded before the filter and the format, so printed_ also holds events that produce no
  // output.
  printed_.push_back(original);
  Event event = original;
  if (filter_ && !filter_(event)) {
    return;
  }
  const double seconds = sim::seconds(event.at);
  switch (format_) {
    case Format::Text: {
      char time[32];
      std::snprintf(time, sizeof time, "%.6f", seconds);
      out_ << time << ' ' << event.source << ' ' << event.text << '\n';
      break;
    }
    case Format::Json: {
      const nlohmann::ordered_json line = {
          {"time", seconds}, {"source", event.source}, {"event", event.text}};
      out_ << line.dump() << '\n';
      break;
    }
    case Format::None:
      break;
  }
}

std::string printable_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text intact; 0x1B becomes \x1B.
    if ((byte < 0x20 && c != '\n') || byte == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

std::string quoted_bytes(const std::string& bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    // Without the unsigned cast a negative char would be sign-extended and print more than two hex
    // digits.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (byte < 0x20 || byte >= 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", byte);
          out += hex;
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace evse
