/*
 * Frames text for the station and reads its replies from the board's record of sent bytes. That
 * record is not consumed here; read_ marks how far it has been read. Taking an answer or a
 * complete line moves the mark, and a timed-out wait leaves it alone.
 */
#include "service_terminal.h"

#include <algorithm>

namespace sim {

void ServiceTerminal::send_frame(std::string_view body) {
  std::string frame;
  frame.reserve(body.size() + 2);
  frame.push_back('*');
  frame.append(body);
  frame.push_back('#');
  board_.send(frame);
}

void ServiceTerminal::send_raw(std::string_view text) {
  board_.send(text);
}

std::string ServiceTerminal::answers() const {
  const auto& sent = board_.sent();
  std::string text;
  text.reserve(sent.size() - std::min(read_, sent.size()));
  for (size_t i = read_; i < sent.size(); ++i) {
    text.push_back(static_cast<char>(sent[i].byte));
  }
  return text;
}

std::string ServiceTerminal::take_answer() {
  std::string text = answers();
  read_ = board_.sent().size();
  return text;
}

std::optional<size_t> ServiceTerminal::line_end(size_t from) const {
  const auto& sent = board_.sent();
  // Each step looks back one byte, so the search starts one past the first candidate: "\r\n" at
  // positions 4 and 5 gives 6.
  for (size_t i = std::max(from, read_) + 1; i < sent.size(); ++i) {
    if (sent[i].byte == '\n' && sent[i - 1].byte == '\r') {
      return i + 1;
    }
  }
  return std::nullopt;
}

std::optional<std::string> ServiceTerminal::await_line(Cycles timeout) {
  // Each check looks only at the bytes that came since the previous one.
  size_t scanned = read_;
  const auto line_complete = [&] {
    if (line_end(scanned).has_value()) {
      return true;
    }
    // The last byte is looked at again next time, as it may be a '\r' whose '\n' has yet to come.
    scanned = board_.sent().empty() ? 0 : board_.sent().size() - 1;
    return false;
  };
  if (!board_.run_until(line_complete, timeout)) {
    return std::nullopt;
  }
  const size_t end = *line_end(read_);
  std::string line;
  for (size_t i = read_; i < end; ++i) {
    line.push_back(static_cast<char>(board_.sent()[i].byte));
  }
  read_ = end;
  return line;
}

}  // namespace sim
