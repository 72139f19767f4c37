// The station's board on a PC: the simulated chip running the firmware, the world around its
// pins, and the harness that tests and the simulator drive: power, time, pins, serial line,
// flash and faults.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "chip.h"
#include "parameter_area.h"
#include "sim/firmware_image.h"
#include "sim/mcu.h"

namespace sim {

struct BoardSettings {
  McuSettings mcu;
  std::filesystem::path firmware;  // empty: the image built with this project
  // Set: the emulated chip runs this chip image (an ELF file) instead of the simulated chip.
  std::filesystem::path chip_image;
};

class SimulatedChip;

struct SentByte {
  uint8_t byte;
  Instant start;
};

class Board {
 public:
  explicit Board(BoardSettings settings = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // --- power and time ---------------------------------------------------------------------
  void power_on() { chip_->power_on(); }
  void power_off() { chip_->power_off(); }
  void power_cycle(Cycles off_time);
  bool powered() const { return chip_->powered(); }
  Instant now() const { return chip_->now(); }
  void run_until(Instant t) { chip_->run_until(t); }
  template <class Rep, class Period>
  void run_for(std::chrono::duration<Rep, Period> d) {
    run_until(now() + cycles(d));
  }
  // Runs until `condition` holds (checked whenever the firmware is between instructions of its
  // current level) or `timeout` has passed; returns whether it holds.
  bool run_until(const std::function<bool()>& condition, Cycles timeout) {
    return chip_->run_until(condition, timeout);
  }

  // --- pins -------------------------------------------------------------------------------
  PinState pin(PinId id) const { return chip_->pin(id); }
  Instant last_change(PinId id) const { return chip_->last_change(id); }
  void set_input(PinId id, bool high) { chip_->set_input(id, high); }
  // Raw converter counts on a channel, as the analog front-end delivers them.
  void set_analog_input(Chip::AnalogInput input) { chip_->set_analog_input(std::move(input)); }

  // --- serial line ------------------------------------------------------------------------
  // Bytes from a peer, starting now (after what is already on the line).
  void send(std::span<const uint8_t> bytes) { chip_->serial_input(bytes); }
  void send(std::string_view text);
  void inject_serial_error(SerialError error) { chip_->inject_serial_error(error); }
  const std::vector<SentByte>& sent() const { return sent_; }
  void clear_sent() { sent_.clear(); }  // long runs (fuzzing, soaks) would otherwise grow it
  std::string sent_text() const;
  Cycles serial_bit_time() { return chip_->serial_bit_time(); }
  Cycles peer_bit_time() const { return chip_->peer_bit_time(); }

  // --- flash, faults, observers ----------------------------------------------------------
  std::span<const uint8_t> flash_page(uint32_t number = 63) const {
    return chip_->flash_bytes().subspan(number * ParameterArea::kPageSize,
                                        ParameterArea::kPageSize);
  }
  void program_flash(uint32_t address, std::span<const uint8_t> data) {
    chip_->program_flash(address, data);
  }
  void fail_flash_program_at(int double_word) { chip_->fail_flash_program_at(double_word); }
  // The record the next start-up loads (the newest valid one in the parameter area), if any.
  std::optional<RecordBytes> stored_record() const {
    const Chip& chip = *chip_;
    const auto found = ParameterArea::newest(
        chip.flash_bytes().subspan(ParameterArea::kStart - Flash::kBase, ParameterArea::kSize),
        [&chip](uint32_t address) { return chip.flash_ecc_fault(address); });
    return found ? std::optional<RecordBytes>(found->record) : std::nullopt;
  }
  void cut_power_at(Instant at) { chip_->cut_power_at(at); }
  // The crystal stops now, and does not start again until restored (see Chip::fail_crystal).
  void fail_crystal(bool failed = true) {
    chip_->fail_crystal(failed);
    observers_.crystal_failed(failed, now());
  }
  // The main loop stops refreshing the watchdog for `duration`, or until the chip restarts: the
  // watchdog reset the stall causes, or a loss of power, ends it (the restarted main loop
  // refreshes again).
  void stall_watchdog_refresh(Cycles duration) { chip_->stall_watchdog_refresh(now(), duration); }
  // The first tick due at or after `from` is taken `by` late; the ticks due meanwhile are lost.
  void delay_tick(Instant from, Cycles by) {
    if (by < Cycles{0}) {
      throw std::invalid_argument("a tick cannot come early");
    }
    chip_->delay_tick(from, by);
  }
  void add_observer(McuObserver& observer) { observers_.add(observer); }
  void remove_observer(McuObserver& observer) { observers_.remove(observer); }
  // A tool's look at the board whenever the chip's state may have changed.
  void set_watch(std::function<void()> watch) { chip_->set_watch(std::move(watch)); }
  // Whether the watch may miss a stretch that only repeats earlier ones (the simulated chip's
  // steady-state skip jumps over such stretches only then).
  void set_watch_allows_jump(std::function<bool()> allows_jump) {
    chip_->set_watch_allows_jump(std::move(allows_jump));
  }

  // --- the chip ------------------------------------------------------------------------------
  Chip& chip() { return *chip_; }
  const Chip& chip() const { return *chip_; }
  bool emulated() const { return simulated_ == nullptr; }
  // A variable of the firmware, wherever the chip keeps it.
  template <class T>
  T& variable(const std::string& name) const {
    return *static_cast<T*>(chip_->symbol(name));
  }
  // The simulated chip's own model and firmware image; throw std::logic_error on the emulated
  // chip, which has neither.
  Mcu& mcu();
  const Mcu& mcu() const;
  FirmwareImage& firmware();
  int watchdog_resets() const { return chip_->watchdog_resets(); }

 private:
  class Observers final : public McuObserver {
   public:
    void add(McuObserver& o) { list_.push_back(&o); }
    void remove(McuObserver& o) { std::erase(list_, &o); }
    void pin_changed(PinId p, PinState s, Instant t) override {
      for (auto* o : list_)
        o->pin_changed(p, s, t);
    }
    void pwm_output(int c, bool e, Instant t) override {
      for (auto* o : list_)
        o->pwm_output(c, e, t);
    }
    void serial_sent(uint8_t b, Instant t) override {
      for (auto* o : list_)
        o->serial_sent(b, t);
    }
    void serial_arriving(uint8_t b, Instant t) override {
      for (auto* o : list_)
        o->serial_arriving(b, t);
    }
    void reset(ResetCause c, Instant t) override {
      for (auto* o : list_)
        o->reset(c, t);
    }
    void powered(bool on, Instant t) override {
      for (auto* o : list_)
        o->powered(on, t);
    }
    void flash_erased(uint32_t page, Instant t) override {
      for (auto* o : list_)
        o->flash_erased(page, t);
    }
    void flash_programmed(uint32_t a, uint64_t v, Instant t) override {
      for (auto* o : list_)
        o->flash_programmed(a, v, t);
    }
    void flash_read(uint32_t a, Instant t) override {
      for (auto* o : list_)
        o->flash_read(a, t);
    }
    void crystal_failed(bool failed, Instant t) override {
      for (auto* o : list_)
        o->crystal_failed(failed, t);
    }
    void repeat_search_started(Instant t) override {
      for (auto* o : list_)
        o->repeat_search_started(t);
    }
    bool accepts_time_jump() const override {
      return std::all_of(list_.begin(), list_.end(),
                         [](const McuObserver* o) { return o->accepts_time_jump(); });
    }
    void time_jumped(Cycles by) override {
      for (auto* o : list_)
        o->time_jumped(by);
    }

   private:
    std::vector<McuObserver*> list_;
  };
  class SerialLog final : public McuObserver {
   public:
    explicit SerialLog(std::vector<SentByte>& sent) : sent_(sent) {}
    void serial_sent(uint8_t byte, Instant start) override {
      sent_.push_back({byte, start});
      ++count_;
    }
    // Nothing sent while a repeat was looked for: nothing to send again.
    void repeat_search_started(Instant) override { count_at_search_ = count_; }
    bool accepts_time_jump() const override { return count_ == count_at_search_; }

   private:
    std::vector<SentByte>& sent_;
    uint64_t count_ = 0;
    uint64_t count_at_search_ = 0;
  };

  // Ends a stall of the main loop when the chip restarts, whichever chip it is.
  class StallEnd final : public McuObserver {
   public:
    explicit StallEnd(const std::unique_ptr<Chip>& chip) : chip_(chip) {}
    void reset(ResetCause /*cause*/, Instant at) override { end(at); }
    // A stretch that repeats holds no restart.
    bool accepts_time_jump() const override { return true; }
    void powered(bool on, Instant at) override {
      if (!on) {
        end(at);
      }
    }

   private:
    void end(Instant at) {
      if (chip_) {
        chip_->stall_watchdog_refresh(at, Cycles{0});
      }
    }
    const std::unique_ptr<Chip>& chip_;
  };

  std::vector<SentByte> sent_;
  Observers observers_;
  SerialLog serial_log_{sent_};
  std::unique_ptr<Chip> chip_;
  StallEnd stall_end_{chip_};
  SimulatedChip* simulated_ = nullptr;
};

}  // namespace sim
