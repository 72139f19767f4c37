// The service terminal on the station's serial line: sends configuration frames and reads the
// station's answers as text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "board.h"

namespace sim {

class ServiceTerminal {
 public:
  // Reads what the station sends from now on.
  explicit ServiceTerminal(Board& board) : board_(board), read_(board.sent().size()) {}

  // Sends '*', the body and '#', after whatever is already on the line.
  void send_frame(std::string_view body);
  // Sends the text as it is, for frames a terminal could garble.
  void send_raw(std::string_view text);

  // What the station has sent since the last read; answers() leaves it unread.
  std::string answers() const;
  std::string take_answer();

  // Runs the board until the unread text holds a whole line (up to "\r\n"), at most `timeout`;
  // returns that line, which is then read, or nothing if none came in time.
  std::optional<std::string> await_line(Cycles timeout);

 private:
  // Position just past the first "\r\n" at or after `from` in what the station sent, if any.
  std::optional<size_t> line_end(size_t from) const;

  Board& board_;
  size_t read_;
};

}  // namespace sim
