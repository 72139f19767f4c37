// The emulated chip: the shipped image (an ELF file built by the chip preset) runs instruction by
// instruction on an emulated Cortex-M0+ with register-level models of the peripherals (emu::Soc).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "chip.h"
#include "emu/soc.h"
#include "sim/mcu.h"

namespace sim {

// Presents an emu::Soc through the Chip interface, so that code written against Chip can drive the
// emulation. Most overrides hand the call straight to soc_, which keeps the machine's state and
// the virtual time; the class adds the image, the symbols and the flash file. FlashSaver wraps
// another observer: it passes most events on unchanged and uses the two flash changes to keep the
// file current. soc() opens the emulation itself to users that need more than Chip offers, such as
// a debugger.
class EmulatedChip final : public Chip {
 public:
  // `flash_file`: the whole 128 KB flash kept in a file, as on the simulated chip; the image's
  // code comes from `image`, the parameter pages from the file.
  EmulatedChip(const std::filesystem::path& image, const McuSettings& settings,
               McuObserver& observer);

  void power_on() override { soc_.set_powered(true); }
  void power_off() override { soc_.set_powered(false); }
  bool powered() const override { return soc_.powered(); }
  Instant now() const override { return soc_.now(); }
  void run_until(Instant t) override;
  bool run_until(const std::function<bool()>& condition, Cycles timeout) override;
  void set_watch(std::function<void()> watch) override { soc_.set_watch(std::move(watch)); }
  void set_watch_allows_jump(std::function<bool()> allows_jump) override {
    soc_.set_watch_allows_jump(std::move(allows_jump));
  }
  void set_interrupt_hook(std::function<void(int, Instant)> hook) override {
    soc_.set_interrupt_hook(std::move(hook));
  }
  void set_interrupt_hook_allows_jump(bool allows) override {
    soc_.set_interrupt_hook_allows_jump(allows);
  }
  // The number is soc_'s count of exceptions, passed on unfiltered: whatever soc_ counts as an
  // exception is in it.
  uint64_t interrupts_taken() const override { return soc_.exceptions_taken(); }

  PinState pin(PinId id) const override { return soc_.pin(id); }
  Instant last_change(PinId id) const override { return soc_.last_change(id); }
  void set_input(PinId id, bool high) override { soc_.set_input(id, high); }
  bool input_level(PinId id) const override;
  void set_analog_input(AnalogInput input) override { soc_.set_analog_input(std::move(input)); }
  void serial_input(std::span<const uint8_t> bytes) override { soc_.serial_input(bytes); }
  void serial_input_at(std::span<const uint8_t> bytes, Instant start) override {
    soc_.serial_input(bytes, start);
  }
  void inject_serial_error(SerialError error) override { soc_.inject_serial_error(error); }
  Cycles serial_bit_time() override;
  Cycles peer_bit_time() const override { return soc_.settings().peer_bit_time; }

  std::span<const uint8_t> flash_bytes() const override { return soc_.flash(); }
  bool flash_ecc_fault(uint32_t address) const override;
  uint32_t flash_erase_count(uint32_t page) const override;
  void program_flash(uint32_t address, std::span<const uint8_t> data) override;
  void fail_flash_program_at(int double_word) override { soc_.fail_flash_program_at(double_word); }
  void fail_crystal(bool failed) override { soc_.fail_crystal(failed); }
  void cut_power_at(Instant at) override { soc_.cut_power_at(at); }
  // Callers give a length, soc_ takes an end instant: from 1000 with a duration of 500 becomes the
  // span from 1000 to 1500.
  void stall_watchdog_refresh(Instant from, Cycles duration) override {
    soc_.stall_watchdog_refresh(from, from + duration);
  }
  void delay_tick(Instant from, Cycles by) override;
  int watchdog_resets() const override { return soc_.watchdog_resets(); }
  bool watchdog_running() const override;
  Cycles watchdog_timeout() const override;
  void* symbol(const std::string& name) const override;
  size_t rule_violation_count() const override { return soc_.violations().size(); }
  RuleViolation rule_violation(size_t index) const override;

  // A mutable reference into this object, valid only while the chip lives; whoever attaches itself
  // to the Soc must detach before it is destroyed.
  emu::Soc& soc() { return soc_; }
  // Asked before each rewrite of the flash file: false skips it (a replay passing writes done).
  void set_flash_file_gate(std::function<bool()> may_write) { flash_gate_ = std::move(may_write); }

 private:
  // Keeps the flash file current after every erase and programming.
  class FlashSaver final : public McuObserver {
   public:
    // Only binds the references: saver_ is built before soc_, so the chip must not be used from
    // here yet.
    FlashSaver(McuObserver& next, EmulatedChip& chip) : next_(next), chip_(chip) {}
    void pin_changed(PinId p, PinState s, Instant t) override { next_.pin_changed(p, s, t); }
    void pwm_output(int c, bool e, Instant t) override { next_.pwm_output(c, e, t); }
    void serial_sent(uint8_t b, Instant t) override { next_.serial_sent(b, t); }
    void serial_arriving(uint8_t b, Instant t) override { next_.serial_arriving(b, t); }
    void reset(ResetCause c, Instant t) override { next_.reset(c, t); }
    void powered(bool on, Instant t) override { next_.powered(on, t); }
    void flash_erased(uint32_t page, Instant t) override;
    void flash_programmed(uint32_t a, uint64_t v, Instant t) override;
    void flash_read(uint32_t a, Instant t) override { next_.flash_read(a, t); }
    void repeat_search_started(Instant t) override { next_.repeat_search_started(t); }
    // The saver sets no condition of its own on skipping time, so the wrapped observer decides
    // alone.
    bool accepts_time_jump() const override { return next_.accepts_time_jump(); }
    void time_jumped(Cycles by) override { next_.time_jumped(by); }

   private:
    // Held by reference, not owned: the observer must outlive the saver.
    McuObserver& next_;
    EmulatedChip& chip_;
  };
  void save_flash() const;
  std::string explain(const emu::Soc::FaultRecord& fault) const;

  std::filesystem::path image_;
  std::optional<std::filesystem::path> flash_file_;
  // Empty until set_flash_file_gate() is called, and calling an empty std::function throws, so it
  // has to be tested before use.
  std::function<bool()> flash_gate_;
  std::map<std::string, uint32_t> symbols_;
  // Declared before soc_ on purpose: members are built in this order and destroyed in reverse, so
  // the saver exists for the whole life of the Soc.
  FlashSaver saver_;
  emu::Soc soc_;
};

}  // namespace sim
