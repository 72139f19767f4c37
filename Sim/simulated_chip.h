// The simulated chip: the firmware, built for the PC, runs on its own thread through our driver
// API against the cycle-timed model of the microcontroller (sim::Mcu).
#pragma once

#include <filesystem>
#include <optional>

#include "chip.h"
#include "firmware_runner.h"
#include "sim/firmware_image.h"
#include "sim/mcu.h"

namespace sim {

// Control passes back and forth between the caller and the firmware thread: run_until() sets a
// deadline and resumes the firmware, which hands control back through firmware_yield(). Power
// changes travel the other way, as a reason left in pending_ that unwinds the firmware's stack.
class SimulatedChip final : public Chip {
 public:
  // `firmware` empty: the image built with this project.
  SimulatedChip(McuSettings settings, const std::filesystem::path& firmware, McuObserver& observer);
  ~SimulatedChip() override;

  // Only leaves the reason: the firmware starts from reset when time next runs. Without effect if
  // already powered.
  void power_on() override;
  // Resumes the firmware with the deadline at now(), so its stack unwinds and the outputs drop
  // before this returns.
  void power_off() override;
  bool powered() const override { return mcu_.powered(); }
  Instant now() const override { return mcu_.now(); }
  // Throws if t lies before now() or the firmware thread has ended.
  void run_until(Instant t) override;
  // A condition that already holds returns true with no time passing; after a timeout the result
  // is the condition's value at that moment.
  bool run_until(const std::function<bool()>& condition, Cycles timeout) override;
  void set_watch(std::function<void()> watch) override;
  void set_watch_allows_jump(std::function<bool()> allows_jump) override {
    mcu_.set_watch_allows_jump(std::move(allows_jump));
  }
  void set_interrupt_hook(std::function<void(int, Instant)> hook) override {
    mcu_.set_interrupt_hook(std::move(hook));
  }
  void set_interrupt_hook_allows_jump(bool allows) override {
    mcu_.set_interrupt_hook_allows_jump(allows);
  }
  uint64_t interrupts_taken() const override { return mcu_.interrupts_taken(); }

  PinState pin(PinId id) const override { return mcu_.gpio().state(id); }
  Instant last_change(PinId id) const override { return mcu_.gpio().last_change(id); }
  void set_input(PinId id, bool high) override { mcu_.gpio().set_input(id, high, now()); }
  bool input_level(PinId id) const override { return mcu_.gpio().input(id); }
  void set_analog_input(AnalogInput input) override { mcu_.set_analog_input(std::move(input)); }
  void serial_input(std::span<const uint8_t> bytes) override { mcu_.serial_input(bytes, now()); }
  void serial_input_at(std::span<const uint8_t> bytes, Instant start) override {
    mcu_.serial_input(bytes, start);
  }
  void inject_serial_error(SerialError error) override { mcu_.inject_serial_error(error); }
  Cycles serial_bit_time() override { return mcu_.usart().bit_time(); }
  Cycles peer_bit_time() const override { return mcu_.settings().peer_bit_time; }

  std::span<const uint8_t> flash_bytes() const override { return mcu_.flash().bytes(); }
  bool flash_ecc_fault(uint32_t address) const override { return mcu_.flash().ecc_fault(address); }
  uint32_t flash_erase_count(uint32_t page) const override {
    return mcu_.flash().erase_count(page);
  }
  void program_flash(uint32_t address, std::span<const uint8_t> data) override {
    mcu_.flash().program_with_probe(address, data);
  }
  void fail_flash_program_at(int double_word) override {
    mcu_.flash().fail_program_at(double_word);
  }
  void fail_crystal(bool failed) override { mcu_.fail_crystal(failed); }
  void cut_power_at(Instant at) override { mcu_.schedule_power_cut(at); }
  void stall_watchdog_refresh(Instant from, Cycles duration) override {
    mcu_.stall_watchdog(from, duration);
  }
  void delay_tick(Instant from, Cycles by) override { mcu_.delay_systick(from, by); }
  int watchdog_resets() const override { return mcu_.resets(); }
  bool watchdog_running() const override { return mcu_.watchdog_running(); }
  Cycles watchdog_timeout() const override { return mcu_.watchdog_timeout(); }
  void* symbol(const std::string& name) const override { return image_.symbol(name); }

  Mcu& mcu() { return mcu_; }
  const Mcu& mcu() const { return mcu_; }
  FirmwareImage& firmware() { return image_; }

 private:
  // One pass of its loop is one life of the chip, from reset to the ResetUnwind that ends it; only
  // a shutdown leaves the loop.
  void firmware_body();
  // Takes the reason out of pending_ before throwing it, so each one unwinds the firmware once.
  void firmware_yield();
  void resume();

  Mcu mcu_;
  // Shared by the boards of a process, so construction and every start restore its load image.
  FirmwareImage& image_;
  std::optional<ResetUnwind::Reason> pending_;
  // Declared last so that it is destroyed first: the firmware thread ends while the members it
  // uses still exist.
  FirmwareRunner runner_;
};

}  // namespace sim
