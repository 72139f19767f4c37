// The station's board on a PC: the simulated chip running the firmware, the world around its
// pins, and the harness that tests and the simulator drive: power, time, pins, serial line,
// flash and faults.
#pragma once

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

#include "firmware_runner.h"
#include "parameter_area.h"
#include "sim/firmware_image.h"
#include "sim/mcu.h"

namespace sim {

struct BoardSettings {
  McuSettings mcu;
  std::filesystem::path firmware;  // empty: the image built with this project
};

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
  void power_on();
  void power_off();
  void power_cycle(Cycles off_time);
  bool powered() const { return mcu_.powered(); }
  Instant now() const { return mcu_.now(); }
  void run_until(Instant t);
  template <class Rep, class Period>
  void run_for(std::chrono::duration<Rep, Period> d) {
    run_until(now() + cycles(d));
  }
  // Runs until `condition` holds (checked whenever the firmware is between instructions of its
  // current level) or `timeout` has passed; returns whether it holds.
  bool run_until(const std::function<bool()>& condition, Cycles timeout);

  // --- pins -------------------------------------------------------------------------------
  PinState pin(PinId id) const { return mcu_.gpio().state(id); }
  Instant last_change(PinId id) const { return mcu_.gpio().last_change(id); }
  void set_input(PinId id, bool high) { mcu_.gpio().set_input(id, high, now()); }
  // Raw converter counts on a channel, as the analog front-end delivers them.
  void set_analog_input(Adc::AnalogInput input) { mcu_.set_analog_input(std::move(input)); }

  // --- serial line ------------------------------------------------------------------------
  // Bytes from a peer, starting now (after what is already on the line).
  void send(std::span<const uint8_t> bytes);
  void send(std::string_view text);
  void inject_serial_error(SerialError error) { mcu_.inject_serial_error(error); }
  const std::vector<SentByte>& sent() const { return sent_; }
  void clear_sent() { sent_.clear(); }  // long runs (fuzzing, soaks) would otherwise grow it
  std::string sent_text() const;

  // --- flash, faults, observers ----------------------------------------------------------
  std::span<const uint8_t> flash_page(uint32_t number = 63) const {
    return mcu_.flash().page(number);
  }
  void program_flash(uint32_t address, std::span<const uint8_t> data) {
    mcu_.flash().program_with_probe(address, data);
  }
  void fail_flash_program_at(int double_word) { mcu_.flash().fail_program_at(double_word); }
  // The record the next start-up loads (the newest valid one in the parameter area), if any.
  std::optional<RecordBytes> stored_record() const {
    const Flash& flash = mcu_.flash();
    const auto found = ParameterArea::newest(
        flash.bytes().subspan(ParameterArea::kStart - Flash::kBase, ParameterArea::kSize),
        [&flash](uint32_t address) { return flash.ecc_fault(address); });
    return found ? std::optional<RecordBytes>(found->record) : std::nullopt;
  }
  void cut_power_at(Instant at) { mcu_.schedule_power_cut(at); }
  // The main loop stops refreshing the watchdog for `duration`, or until the chip restarts: the
  // watchdog reset the stall causes, or a loss of power, ends it (the restarted main loop
  // refreshes again).
  void stall_watchdog_refresh(Cycles duration) { mcu_.stall_watchdog(now(), duration); }
  // The first tick due at or after `from` is taken `by` late; the ticks due meanwhile are lost.
  void delay_tick(Instant from, Cycles by) {
    if (by < Cycles{0}) {
      throw std::invalid_argument("a tick cannot come early");
    }
    mcu_.delay_systick(from, by);
  }
  void add_observer(McuObserver& observer) { observers_.add(observer); }
  void remove_observer(McuObserver& observer) { observers_.remove(observer); }

  Mcu& mcu() { return mcu_; }
  const Mcu& mcu() const { return mcu_; }
  FirmwareImage& firmware() { return image_; }
  int watchdog_resets() const { return mcu_.resets(); }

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

   private:
    std::vector<McuObserver*> list_;
  };
  class SerialLog final : public McuObserver {
   public:
    explicit SerialLog(std::vector<SentByte>& sent) : sent_(sent) {}
    void serial_sent(uint8_t byte, Instant start) override { sent_.push_back({byte, start}); }

   private:
    std::vector<SentByte>& sent_;
  };

  // Ends a stall of the main loop when the chip restarts.
  class StallEnd final : public McuObserver {
   public:
    explicit StallEnd(Mcu& mcu) : mcu_(mcu) {}
    void reset(ResetCause /*cause*/, Instant at) override { mcu_.stall_watchdog(at, Cycles{0}); }
    void powered(bool on, Instant at) override {
      if (!on) {
        mcu_.stall_watchdog(at, Cycles{0});
      }
    }

   private:
    Mcu& mcu_;
  };

  void firmware_body();
  void firmware_yield();
  void resume();

  std::vector<SentByte> sent_;
  Observers observers_;
  SerialLog serial_log_{sent_};
  Mcu mcu_;
  StallEnd stall_end_{mcu_};
  FirmwareImage& image_;
  std::optional<ResetUnwind::Reason> pending_;
  FirmwareRunner runner_;
};

}  // namespace sim
