// The probe program of the emulated core's tests on a freshly powered emu::Soc, with the test's
// view of it: its log of exception entries and exits, its register snapshot and the core's
// registers through the bus.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emu/soc.h"
#include "emu/system_control.h"
#include "emulated_core_probe.h"

namespace core_probe {

using namespace std::chrono_literals;
using sim::Cycles;
using sim::Instant;

constexpr uint32_t kIser = 0xE000E100, kIcer = 0xE000E180, kIspr = 0xE000E200, kIcpr = 0xE000E280,
                   kIpr = 0xE000E400, kIcsr = 0xE000ED04, kVtor = 0xE000ED08, kShpr2 = 0xE000ED1C,
                   kShpr3 = 0xE000ED20, kSysTickCsr = 0xE000E010, kSysTickRvr = 0xE000E014,
                   kSysTickCvr = 0xE000E018;
constexpr uint32_t kToThread = 0xFFFFFFF9, kToHandler = 0xFFFFFFF1, kToThreadPsp = 0xFFFFFFFD;
constexpr uint32_t kStackTop = 0x20002000;
constexpr int kIrq1 = emu::kIrq0 + 1, kIrq2 = emu::kIrq0 + 2;
constexpr int kCoreCycle = 3;  // base cycles per core cycle at the 16 MHz reset clock

struct LogEntry {
  int exception;
  bool exit;
  uint32_t lr;
  uint32_t sp;
};

struct Action {
  int exception;
  uint32_t routine;
  uint32_t param = 0;
};

// The probe program on a freshly powered chip, with its thread started.
class CoreProbe {
 public:
  // `vectors`: handlers (their Thumb bit added); `raw_entries`: table words as they are.
  explicit CoreProbe(uint32_t stack_top = kStackTop,
                     std::vector<std::pair<int, uint32_t>> vectors = {},
                     std::vector<std::pair<int, uint32_t>> raw_entries = {})
      : soc_(flash(stack_top, vectors, raw_entries), {}, quiet_) {
    soc_.set_interrupt_hook(
        [this](int exception, Instant at) { entries_.emplace_back(exception, at); });
    soc_.set_powered(true);
    run_for(20us);
  }

  emu::Soc& soc() { return soc_; }
  void run_for(std::chrono::microseconds d) { soc_.run_until(soc_.now() + sim::cycles(d)); }
  // Makes the thread run `routine` once, then go on looping.
  void command(uint32_t routine) {
    set_ram(probe::kNextRoutine, routine | 1U);
    run_for(20us);
  }
  void set_action(const Action& a) {
    set_ram(probe::kActions + 4U * static_cast<uint32_t>(a.exception), a.routine | 1U);
    set_ram(probe::kParams + 4U * static_cast<uint32_t>(a.exception), a.param);
  }
  // Priority levels 0-3 through the word-wide registers, as ARMv6-M requires.
  void set_priority(int exception, uint32_t level) {
    uint32_t address = 0, shift = 0;
    if (exception >= emu::kIrq0) {
      const auto irq = static_cast<uint32_t>(exception - emu::kIrq0);
      address = kIpr + (irq & ~3U);
      shift = 8 * (irq & 3U) + 6;
    } else {
      address = exception == emu::kSvCall ? kShpr2 : kShpr3;
      shift = exception == emu::kPendSv ? 22 : 30;
    }
    write(address, (read(address) & ~(3U << shift)) | (level << shift));
  }
  void enable(int exception) { write(kIser, 1U << (exception - emu::kIrq0)); }
  void pend(int exception) {
    switch (exception) {
      case emu::kNmi:
        write(kIcsr, 1U << 31);
        break;
      case emu::kPendSv:
        write(kIcsr, 1U << 28);
        break;
      case emu::kSysTick:
        write(kIcsr, 1U << 26);
        break;
      default:
        write(kIspr, 1U << (exception - emu::kIrq0));
    }
  }

  uint32_t read(uint32_t address) {
    uint32_t value = 0;
    EXPECT_TRUE(soc_.bus_read(address, 4, value));
    return value;
  }
  void write(uint32_t address, uint32_t value) { EXPECT_TRUE(soc_.bus_write(address, 4, value)); }
  uint32_t ram(uint32_t address) const {
    uint32_t value = 0;
    std::memcpy(&value, soc_.ram_at(address), 4);
    return value;
  }
  void set_ram(uint32_t address, uint32_t value) { std::memcpy(soc_.ram_at(address), &value, 4); }

  std::vector<LogEntry> log() const {
    std::vector<LogEntry> entries;
    for (uint32_t a = probe::kLog; a < ram(probe::kLogCursor); a += 12) {
      const uint32_t number = ram(a);
      entries.push_back(
          {static_cast<int>(number & 0xFFU), (number & 0x100U) != 0, ram(a + 4), ram(a + 8)});
    }
    return entries;
  }
  // "16 17 /17 /16": entries and exits in order.
  std::string sequence() const {
    std::string text;
    for (const LogEntry& e : log()) {
      text +=
          (text.empty() ? "" : " ") + std::string(e.exit ? "/" : "") + std::to_string(e.exception);
    }
    return text;
  }
  std::array<uint32_t, 8> frame(uint32_t sp) const {
    std::array<uint32_t, 8> words{};
    for (uint32_t i = 0; i < 8; ++i) {
      words[i] = ram(sp + 4 * i);
    }
    return words;
  }
  // R0-R3, R12, LR, SP, APSR as the thread last copied them.
  std::array<uint32_t, 8> snapshot() const { return frame(probe::kSnapshot); }
  void clear_snapshot() {
    for (uint32_t i = 0; i < 8; ++i) {
      set_ram(probe::kSnapshot + 4 * i, 0);
    }
  }
  // The thread interrupted once by the first device interrupt, then run on for `d`: its snapshot
  // afterwards is the one it copies after the return.
  void interrupt_thread_once(std::chrono::microseconds d) {
    enable(emu::kIrq0);
    pend(emu::kIrq0);
    clear_snapshot();
    run_for(d);
  }
  const std::vector<std::pair<int, Instant>>& entries() const { return entries_; }

 private:
  static std::vector<uint8_t> flash(uint32_t stack_top,
                                    const std::vector<std::pair<int, uint32_t>>& vectors,
                                    const std::vector<std::pair<int, uint32_t>>& raw_entries) {
    std::vector<uint8_t> image(probe::kThread - 0x08000000U + sizeof probe::kProgram, 0xFF);
    std::array<uint32_t, emu::kExceptionCount> table{};
    table.fill(probe::kHandler | 1U);
    table[0] = stack_top;
    table[1] = probe::kThread | 1U;
    for (const auto& [exception, handler] : vectors) {
      table[static_cast<size_t>(exception)] = handler | 1U;
    }
    for (const auto& [index, word] : raw_entries) {
      table[static_cast<size_t>(index)] = word;
    }
    std::memcpy(image.data(), table.data(), sizeof table);
    std::memcpy(image.data() + (probe::kThread - 0x08000000U), probe::kProgram,
                sizeof probe::kProgram);
    return image;
  }

  sim::McuObserver quiet_;
  emu::Soc soc_;
  std::vector<std::pair<int, Instant>> entries_;
};

inline std::string describe(const std::vector<emu::RuleViolation>& violations) {
  std::string text;
  for (const auto& v : violations) {
    text += v.block + " " + v.register_ + ": " + v.rule + "\n";
  }
  return text;
}

}  // namespace core_probe
