// Helpers of the serial-link tests: a station brought up to its boot window or past it, and the
// moment a frame's last byte is handled.
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "rfid_reader.h"
#include "service_terminal.h"
#include "support.h"

namespace test {

inline std::string bytes_of(std::initializer_list<int> values) {
  std::string text;
  for (const int v : values) {
    text.push_back(static_cast<char>(v));
  }
  return text;
}

// A 14-byte tag field from a literal, embedded NULs included; the rest is NUL.
template <size_t N>
std::array<char, 14> tag_field(const char (&text)[N]) {
  static_assert(N - 1 <= 14);
  std::array<char, 14> field{};
  std::copy(text, text + N - 1, field.begin());
  return field;
}

// The record the live copy holds, as bytes.
inline std::array<uint8_t, 40> live_record(const sim::Board& board) {
  return board.variable<std::array<uint8_t, 40>>("configparameters");
}

inline bool banner_done(const sim::Board& board) {
  return board.sent_text().ends_with("device ON\r\n");
}

// Powers the board with `stored` in its parameter page and runs to the end of start-up, inside
// the boot window.
inline void start_in_boot_window(sim::Board& board, const Record& stored = Record{}) {
  board.program_flash(kParameterPage, stored.bytes());
  board.power_on();
  ASSERT_TRUE(board.run_until([&] { return banner_done(board); }, sim::cycles(1s)));
}

// As above, then closes the boot window at once, as its last TIM6 period does, so that RFID
// frames are taken without 6.5 s of simulated waiting (the window's timing is tested with
// start-up).
inline void start_in_operation(sim::Board& board, const Record& stored = Record{}) {
  start_in_boot_window(board, stored);
  fw<volatile uint8_t>(board, "ui8fivesectimeout") = 1;
}

// Runs until the boot window closes by itself.
inline bool run_until_boot_window_closes(sim::Board& board) {
  return board.run_until([&] { return fw<uint8_t>(board, "ui8fivesectimeout") == 1; },
                         sim::cycles(7s));
}

// Every byte sent to the station has arrived and been handled.
inline bool line_idle(sim::Board& board) {
  return board.mcu().usart().next_event() == sim::kNever;
}

// Runs until the bytes already sent have all been handled. The check follows the handler of the
// last byte at once, before the main loop can act on what it did.
inline bool run_until_received(sim::Board& board, Cycles timeout = sim::cycles(100ms)) {
  return board.run_until([&] { return line_idle(board); }, timeout);
}

// Sends `bytes` and runs until their last byte has been handled; `at_last_byte` runs at the
// entry of that byte's interrupt, so whatever it sets is what the handler sees, untouched by the
// main loop or the sampling in between.
inline bool send_and_handle(sim::Board& board, std::string_view bytes,
                            const std::function<void()>& at_last_byte) {
  bool applied = false;
  const int receive_vector = sim::exception_number(DMA1_Channel2_3_IRQn);
  board.mcu().set_interrupt_hook([&](int exception, Instant) {
    if (!applied && exception == receive_vector && line_idle(board)) {
      at_last_byte();
      applied = true;
    }
  });
  board.send(bytes);
  const bool done = board.run_until([&] { return applied && line_idle(board); }, sim::cycles(1s));
  board.mcu().set_interrupt_hook(nullptr);
  return done;
}

// Sends frames and returns the station's answers; the record writes they cause are counted.
class FrameProcessing {
 public:
  explicit FrameProcessing(sim::Board& board) : board_(board), terminal_(board) {
    board_.add_observer(flash_);
  }
  ~FrameProcessing() { board_.remove_observer(flash_); }
  FrameProcessing(const FrameProcessing&) = delete;
  FrameProcessing& operator=(const FrameProcessing&) = delete;

  sim::ServiceTerminal& terminal() { return terminal_; }
  const FlashLog& flash() const { return flash_; }
  int writes() const { return flash_.records_written; }

  // Runs until `count` more records have been stored, at most `timeout`.
  bool await_writes(int count, Cycles timeout = sim::cycles(1s)) {
    const int target = flash_.records_written + count;
    return board_.run_until([&] { return flash_.records_written >= target; }, timeout);
  }

  // Runs until an answer has begun and the line has then been quiet for 3 ms (the station sends
  // an answer's bytes back to back), at most `timeout`.
  bool await_answer(Cycles timeout = sim::cycles(1s)) {
    const Instant deadline = board_.now() + timeout;
    if (!board_.run_until([&] { return !terminal_.answers().empty(); }, timeout)) {
      return false;
    }
    for (size_t seen = 0; board_.now() < deadline;) {
      seen = board_.sent().size();
      board_.run_for(3ms);
      if (board_.sent().size() == seen) {
        return true;
      }
    }
    return false;
  }

  // Sends one frame and returns its whole answer.
  std::string process(std::string_view body) {
    terminal_.send_frame(body);
    EXPECT_TRUE(await_answer()) << "no answer to *" << body << "#";
    return terminal_.take_answer();
  }

 private:
  sim::Board& board_;
  sim::ServiceTerminal terminal_;
  FlashLog flash_;
};

}  // namespace test
