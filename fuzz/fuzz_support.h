// What the fuzz targets share: the one simulated board of the process, brought back to a known
// start for every input, and a check that stops the run on a violated invariant.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support.h"

namespace fuzz {

using namespace std::chrono_literals;

// A violated invariant is a finding: say which and stop, so that libFuzzer keeps the input.
inline void require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    __builtin_trap();
  }
}

// Only one simulated chip may exist per process, so every input reuses this one.
inline sim::Board& board() {
  static sim::Board instance;
  return instance;
}

inline std::array<uint8_t, 40> live_record(sim::Board& b) {
  return b.firmware().variable<std::array<uint8_t, 40>>("configparameters");
}

// The record the next start-up loads, if any.
inline std::optional<std::array<uint8_t, 40>> stored_record(const sim::Board& b) {
  return b.stored_record();
}

// Everything the station has sent since `from` (an index into the sent bytes).
inline std::string sent_since(const sim::Board& b, size_t from) {
  std::string text;
  for (size_t i = from; i < b.sent().size(); ++i) {
    text.push_back(static_cast<char>(b.sent()[i].byte));
  }
  return text;
}

inline bool banner_done(const sim::Board& b, size_t from) {
  return sent_since(b, from).ends_with("device ON\r\n");
}

// Off, `pages` into the parameter area (its first 2 KB into page 63, where earlier firmware kept
// the record, the next 2 KB into page 62, erased bytes behind them), on, and on to the end of the
// banner. The log of sent bytes starts anew; returns the index of the first byte after the
// banner.
inline size_t restart_with(sim::Board& b, std::span<const uint8_t> pages) {
  b.power_off();
  std::vector<uint8_t> page(sim::Flash::kPageSize, 0xFF);
  std::copy_n(pages.begin(), std::min(pages.size(), page.size()), page.begin());
  b.program_flash(sim::ParameterArea::kLegacyStart, page);
  std::fill(page.begin(), page.end(), uint8_t{0xFF});
  if (pages.size() > page.size()) {
    std::copy(pages.begin() + static_cast<std::ptrdiff_t>(page.size()), pages.end(), page.begin());
  }
  b.program_flash(sim::ParameterArea::kStart, page);
  b.clear_sent();
  const size_t from = 0;
  b.power_on();
  require(b.run_until([&] { return banner_done(b, from); }, sim::cycles(1s)),
          "start-up reaches the banner");
  return b.sent().size();
}

// Every byte sent to the station has arrived and been handled.
inline bool line_idle(sim::Board& b) {
  return b.mcu().usart().next_event() == sim::kNever;
}

}  // namespace fuzz
