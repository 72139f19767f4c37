// The simulated STM32G070: virtual time, the three execution levels, the peripherals the firmware
// uses, resets and faults. The firmware runs on it unchanged through our driver API.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "sim/adc.h"
#include "sim/clock.h"
#include "sim/converter_error.h"
#include "sim/dma.h"
#include "sim/firmware.h"
#include "sim/flash.h"
#include "sim/gpio.h"
#include "sim/nvic.h"
#include "sim/observer.h"
#include "sim/state_writer.h"
#include "sim/timer.h"
#include "sim/usart.h"

namespace sim {

struct McuSettings {
  // What one pass of the main loop costs, charged at its watchdog refresh.
  Cycles main_loop_pass = Cycles{200};
  // Skip runs of main-loop passes that provably change nothing; the trace is the same either way.
  bool idle_skip = true;
  // Jump over whole repeats of the chip's complete state (the steady-state skip); the trace is
  // the same either way. A repeat is looked for over at most `steady_state_horizon`.
  bool steady_state_skip = true;
  Cycles steady_state_horizon = cycles(std::chrono::seconds{200});
  double lsi_hz = 32000.0;
  Cycles hse_startup = cycles(std::chrono::microseconds{2000});
  Cycles lsi_startup = cycles(std::chrono::microseconds{80});
  Cycles pll_lock = cycles(std::chrono::microseconds{15});
  // The crystal never starts (also a fault to inject at any instant: Mcu::fail_crystal).
  bool crystal_fails = false;
  ConverterError converter_error;
  // Bit time of the peer on the serial line: 9600 baud.
  Cycles peer_bit_time = Cycles{5000};
  FlashTiming flash_timing;
  std::optional<std::filesystem::path> flash_file;
  // On the emulated chip: events and interrupts strike between any two instructions, at the
  // boundaries the seed draws (slower; the simulated chip takes them at driver calls anyway).
  bool events_between_instructions = false;
  uint64_t strike_seed = 0;
};

// Unwinds the firmware's stack when the chip stops running it.
struct ResetUnwind {
  enum class Reason { Watchdog, PowerCut, PowerOff, PowerOn, Shutdown };
  Reason reason;
};

// The writable memory of the firmware image, as the idle skip compares it between passes.
class FirmwareMemory {
 public:
  virtual ~FirmwareMemory() = default;
  virtual bool unchanged_since_snapshot() const = 0;
  virtual void take_snapshot() = 0;
  // The memory (with the idle skip's copy of it if asked), for the steady-state skip; false if
  // this memory cannot be saved (the skip then never runs).
  virtual bool save_state(StateWriter& /*out*/, bool /*with_idle_copy*/) const { return false; }
  // Puts back the memory from the start of a record that save_state wrote.
  virtual void restore_state(std::span<const std::byte> /*saved*/) {}
};

class Mcu {
 public:
  Mcu(McuSettings settings, McuObserver& observer);
  ~Mcu();
  Mcu(const Mcu&) = delete;
  Mcu& operator=(const Mcu&) = delete;

  // The chip the driver API of this process talks to (inline: every driver call asks).
  // Every driver call starts here. During a trial run of a handler (the steady-state skip's),
  // a driver call made from the handler's callback ends the trial: it could act outside.
  static Mcu& current() {
    if (current_->trial_calls_ >= 0 && ++current_->trial_calls_ > 1) {
      throw TrialEnded{};
    }
    return *current_;
  }
  // A driver call that only reads the chip, or that ends the trial itself before it could act
  // outside (`end_trial_before_effect`): allowed during a trial run.
  static Mcu& current_without_effects() { return *current_; }
  // Called before a driver call acts outside the chip's state (a latch that changes).
  void end_trial_before_effect() const {
    if (trial_calls_ >= 0) {
      throw TrialEnded{};
    }
  }

  void attach(const FirmwareEntry& entry, FirmwareMemory* memory);
  void set_analog_input(Adc::AnalogInput input) { analog_input_ = std::move(input); }
  // Called, on the firmware's thread, when the run reaches its deadline or stop condition.
  void set_yield(std::function<void()> yield) { yield_ = std::move(yield); }
  const McuSettings& settings() const { return settings_; }

  // --- time and execution -------------------------------------------------------------------
  Instant now() const { return now_; }
  void set_deadline(Instant deadline) {
    deadline_ = deadline;
    update_rare_events();
  }
  void set_stop_condition(std::function<bool()> condition) { stop_ = std::move(condition); }
  void clear_stop_condition() { stop_ = nullptr; }
  // A tool's watch, run whenever the firmware is between instructions of its current level; it
  // returns true to hand control back to the harness.
  void set_watch(std::function<bool()> watch) { watch_ = std::move(watch); }
  // Tells the steady-state skip whether the watch may miss a stretch of repeats; while a watch is
  // set without it, the skip never runs.
  void set_watch_allows_jump(std::function<bool()> allows_jump) {
    watch_allows_jump_ = std::move(allows_jump);
  }
  // Lets time run to `until`, taking every interrupt that falls due, at the current level.
  // Returns the next event, the first one after `until`.
  Instant run_until(Instant until);
  // Time a driver call or a wait takes. Only the main loop's own passes spend time without
  // counting here: a repeat holds no other spending, so a free timer's interrupt can fall only
  // where the skip looked (at the top of a pass or after a handler).
  void spend(Cycles duration) {
    ++spends_;
    run_until(now_ + duration);
  }
  // Runs until the next event and handles it.
  void wait_for_event();
  // A core stuck in a loop: only interrupts above its level, a reset or the harness move it.
  [[noreturn]] void halt();
  // Every driver call is a point where a pending interrupt may strike.
  void interrupt_point() {
    if (call_hook_) {
      call_hook_(*this);
    }
    deliver_interrupts();
  }
  // A driver call changed the state of the chip (for the idle skip).
  void note_change() { activity_ = true; }
  // Reads of time make a main-loop pass depend on time.
  void note_time_read() {
    activity_ = true;
    ++time_reads_;
  }
  int current_priority() const { return current_priority_; }
  // Tests may make an interrupt strike at chosen driver calls.
  void set_call_hook(std::function<void(Mcu&)> hook) { call_hook_ = std::move(hook); }
  // Tools may watch every exception entry (by exception number).
  void set_interrupt_hook(std::function<void(int, Instant)> hook) {
    interrupt_hook_ = std::move(hook);
  }
  // A hook that may miss the entries of a jumped repeat lets the steady-state skip run.
  void set_interrupt_hook_allows_jump(bool allows) { interrupt_hook_allows_jump_ = allows; }

  // --- power, reset, faults --------------------------------------------------------------------
  // Returns every peripheral, pin and core register to its reset state; the flash keeps its
  // contents. The firmware's memory is restored by the image owner.
  void reset_chip();
  bool powered() const { return powered_; }
  void set_powered(bool on);
  void schedule_power_cut(Instant at) {
    power_cut_ = at;
    update_rare_events();
  }
  // The main loop stops refreshing the watchdog during [from, from + duration).
  void stall_watchdog(Instant from, Cycles duration) {
    stall_from_ = from;
    stall_until_ = from + duration;
    update_rare_events();
  }
  // The first tick falling due at or after `from` is taken `by` late, as behind a long masked
  // section, a higher-priority handler or a flash operation stalling the core. The counter
  // reloads itself and keeps its schedule: ticks falling due meanwhile find the exception already
  // pending and are lost.
  void delay_systick(Instant from, Cycles by) {
    systick_delay_from_ = from;
    systick_delay_ = by;
  }
  // The non-maskable interrupt (a flash read that failed its error-correction check): taken at
  // once, above every other level, whatever the mask.
  void take_nmi();
  // The crystal stops now and starts no more until `failed` is false again (the board's fault).
  // With the clock security system on (CSSON) and the crystal running, the hardware switches the
  // crystal off and a system clock taken from it (directly or through the PLL, which goes off
  // too) to HSI16, sets CSSF and raises the NMI, pending until software clears CSSF. Without it
  // a system clock taken from the crystal stops, and with it the core and every peripheral but
  // the watchdog, which runs on its own oscillator, until a reset or the power goes.
  void fail_crystal(bool failed);
  void enable_clock_security();
  bool clock_failure_flag() const { return clock_failure_flag_; }  // CSSF
  void clear_clock_failure_flag();
  bool crystal_failed() const { return settings_.crystal_fails || crystal_failed_; }
  bool clock_stopped() const { return clock_stopped_; }
  void set_lsi_hz(double hz) {
    settings_.lsi_hz = hz;
    update_watchdog_timeout();
  }
  // Watchdog resets since this object was made.
  int resets() const { return resets_; }
  uint64_t interrupts_taken() const { return interrupts_taken_; }
  uint64_t skipped_passes() const { return skipped_passes_; }
  // Jumps of the steady-state skip and the time they covered.
  uint64_t time_jumps() const { return time_jumps_; }
  Cycles jumped_time() const { return jumped_time_; }
  // Trial runs of a free timer's handler made for the skip.
  uint64_t trial_runs() const { return trial_runs_; }

  // --- the board side of the serial line -----------------------------------------------------
  // Queues bytes that start arriving no earlier than `start`; returns when the line is free.
  Instant serial_input(std::span<const uint8_t> bytes, Instant start);
  void inject_serial_error(SerialError error) { usart_.inject_error(error); }

  // --- used by the driver API ------------------------------------------------------------------
  const FirmwareEntry& firmware() const { return entry_; }
  Nvic& nvic() { return nvic_; }
  Gpio& gpio() { return gpio_; }
  const Gpio& gpio() const { return gpio_; }
  Timer& tim3() { return tim3_; }
  Timer& tim6() { return tim6_; }
  Timer& tim7() { return tim7_; }
  Timer* timer(const TIM_TypeDef* regs);
  Adc& adc() { return adc_; }
  Dma& dma() { return dma_; }
  Usart& usart() { return usart_; }
  // Every use of the flash other than reading its state counts: the skip never spans one.
  Flash& flash() {
    ++flash_uses_;
    return flash_;
  }
  const Flash& flash() const { return flash_; }
  // The operations that keep the flash busy: their end is an event.
  void start_flash_page_erase(uint32_t page) {
    flash().start_page_erase(page, now_);
    update_rare_events();
  }
  void program_flash_double_word(uint32_t address, uint64_t value) {
    flash().program_double_word(address, value, now_);
    update_rare_events();
  }
  McuObserver& observer() { return observer_; }

  struct Oscillators {
    bool hse_ready = false;
    bool lsi_ready = false;
    bool pll_ready = false;
    bool pll_on_crystal = false;
    bool system_on_crystal = false;
    int64_t pll_r_hz = 0;
    int64_t system_hz = 16'000'000;
  };
  Oscillators& oscillators() { return oscillators_; }

  uint32_t ticks() const { return tick_count_; }
  void increment_tick() { ++tick_count_; }
  void configure_systick(uint32_t reload_core_clocks, int priority);

  // Clock tree.
  int64_t hclk_hz() const { return hclk_hz_; }
  int64_t pclk_hz() const { return pclk_hz_; }
  void set_bus_clocks(int64_t hclk_hz, int64_t pclk_hz);
  Cycles period_of(int64_t hz) const { return Cycles{kCoreHz / hz}; }
  Cycles timer_kernel_period() const;
  void set_clock_gate(int gate, bool on);
  bool clock_gate(int gate) const { return (clock_gates_ >> gate) & 1U; }

  // Watchdog.
  void start_watchdog();
  void set_watchdog_config(uint32_t prescaler_code, uint32_t reload);
  void refresh_watchdog();
  bool watchdog_running() const { return watchdog_running_; }
  Cycles watchdog_timeout() const { return watchdog_timeout_; }
  // The main loop's refresh, called from `call_site`: charges the pass and may skip idle passes
  // or whole repeats of the state.
  void main_loop_refresh(const void* call_site = nullptr);

 private:
  // Inline: asked before every event and at every pass. Plain comparisons on values, taken as
  // a tree of minima rather than one long chain, so that the comparisons do not wait on each
  // other. (The tick's and the watchdog's instants are never while they are off.)
  Instant next_event() const {
    assert(rare_events_ == first_rare_event());
    const auto min = [](Instant a, Instant b) { return b < a ? b : a; };
    const Instant timers = min(min(tim3_.next_event(), tim6_.next_event()), tim7_.next_event());
    const Instant devices = min(adc_.next_event(), usart_.next_event());
    return min(min(min(systick_next_, watchdog_expiry_), timers), min(devices, rare_events_));
  }
  // The first of the events that seldom fall due: the harness's deadline and power cut, a
  // delayed tick, the end of a flash operation and a stall's start or end.
  Instant first_rare_event() const {
    const Instant flash = flash_.busy(now_) ? flash_.busy_until() : kNever;
    const Instant stall =
        stall_from_ > now_ ? stall_from_ : (stall_until_ > now_ ? stall_until_ : kNever);
    return std::min({deadline_, power_cut_, systick_held_until_, flash, stall});
  }
  // Kept wherever one of them changes, and after each falls due.
  void update_rare_events() { rare_events_ = first_rare_event(); }
  void fire_events();
  // Inline: called at every driver call and every event, and usually finds nothing to take.
  // Nothing pre-empts the highest levels. While the flash erases or programs, every fetch from it
  // stalls, vector fetches too: interrupts wait, devices and DMA go on.
  void deliver_interrupts() {
    if (clock_failure_flag_ && current_priority_ > kNmiPriority && !flash_.busy(now_)) {
      take_clock_failure_nmi();
    }
    // What nearly always settles it first: nothing pending.
    if (nvic_.any_takeable() && current_priority_ > 0 && !flash_.busy(now_)) {
      take_pending();
    }
  }
  static constexpr int kNmiException = 2;
  static constexpr int kNmiPriority = -2;
  void take_clock_failure_nmi();
  void clock_security_trips();
  // The system clock moves to `hz`: the bus clocks, the tick, the timers, the serial port and
  // the converter run on at the new rate from where they stand.
  void change_system_clock(int64_t hz);
  void take_pending();
  void take(int exception);
  // With the system clock stopped only the watchdog, the power and the harness move the chip.
  [[noreturn]] void run_without_clock();
  // Runs an exception's handler at `priority`, then returns to the interrupted level.
  void run_exception(int exception, int priority);
  void yield_to_harness();
  // Where the firmware is between instructions of its level: the harness's stop condition and a
  // tool's watch look at it here. True if control went to the harness and back.
  bool quiescent_point() { return (stop_ || watch_) && look_at_quiescent_point(); }
  bool look_at_quiescent_point();
  // The steady-state skip (mcu_repeats.cpp).
  static constexpr size_t kTimers = 3;
  // The sources whose phase can be left out of the state while their handler changes nothing:
  // the three timers, then the tick.
  static constexpr size_t kFreeSources = kTimers + 1;
  static constexpr size_t kTickSource = kTimers;
  // Distinct records, compared in full (the hash only finds the candidates).
  class RecordSet {
   public:
    bool insert(std::span<const std::byte> record);
    void clear() {
      records_.clear();
      bytes_ = 0;
    }
    // What the records hold, in bytes.
    size_t bytes() const { return bytes_; }

   private:
    std::unordered_map<uint64_t, std::vector<std::vector<std::byte>>> records_;
    size_t bytes_ = 0;
  };
  struct Anchor {
    bool set = false;
    Instant at{};
    const void* call_site = nullptr;
    std::array<int64_t, 6> phases{};
    Instant phases_seen{};  // when the models last stood as at the anchor
    std::vector<std::byte> state;
    Gpio::ChangeTimes pin_changes{};
    uint32_t ticks = 0;
    uint64_t interrupts = 0;
    uint64_t skipped_passes = 0;
    uint64_t time_reads = 0;
    uint64_t flash_uses = 0;
    uint64_t spends = 0;
    Instant limit{};
    // Basic timers running freely and the tick, whose phase is left out of the state as long
    // as every run of their handler, on every image the stretch passes through, changes nothing.
    std::array<bool, kFreeSources> free{};
    std::array<bool, kFreeSources> inert{};
    std::array<uint64_t, kFreeSources> restarts{};
    std::array<uint64_t, kFreeSources> strikes{};
    RecordSet images;
  };
  std::array<Timer*, kTimers> timers() { return {&tim3_, &tim6_, &tim7_}; }
  std::array<const Timer*, kTimers> timers() const { return {&tim3_, &tim6_, &tim7_}; }
  void look_for_repeat(const void* call_site);
  bool repeat_possible() const;
  bool free_sources_inert() const;
  bool source_running(size_t source) const;
  bool free_candidate(size_t source) const;
  bool reached_by_free_source() const;
  void note_acted(size_t source);
  uint64_t source_restarts(size_t source) const;
  int source_exception(size_t source) const;
  Instant external_limit() const;
  std::array<int64_t, 6> phases() const;
  // The whole state; `for_image`: without the idle skip's bookkeeping and without what time alone
  // changes, as a handler sees it.
  bool save_state(StateWriter& out, bool for_image = false) const;
  void set_anchor(const void* call_site);
  void note_image();
  bool probe_inert(size_t source);
  void run_watched(int exception, FirmwareEntry::Handler handler);
  void jump(int64_t repeats, Cycles cycle);

  std::optional<bool> alternate_output(PinId pin) const;
  void refresh_pwm_pins();
  void update_watchdog_timeout();

  static inline Mcu* current_ = nullptr;
  // Driver calls in the trial run under way, or -1 when none is.
  int trial_calls_ = -1;
  struct TrialEnded {};

  McuSettings settings_;
  McuObserver& observer_;
  FirmwareEntry entry_;
  FirmwareMemory* memory_ = nullptr;
  Adc::AnalogInput analog_input_;
  std::function<void()> yield_;
  std::function<bool()> stop_;
  std::function<bool()> watch_;
  std::function<bool()> watch_allows_jump_;
  std::array<bool, 2> pwm_enabled_{};
  std::function<void(Mcu&)> call_hook_;
  std::function<void(int, Instant)> interrupt_hook_;
  bool interrupt_hook_allows_jump_ = false;

  Instant now_{};
  Instant deadline_ = kNever;
  // `first_rare_event()`, kept so that the next event needs no more than a few comparisons.
  Instant rare_events_ = kNever;
  int current_priority_ = kThreadPriority;
  bool activity_ = true;
  // Whether the idle skip's copy of the memory was taken where the current pass started.
  bool idle_copy_taken_ = false;
  bool powered_ = false;
  bool crystal_failed_ = false;
  bool clock_failure_flag_ = false;
  bool clock_stopped_ = false;
  int resets_ = 0;
  uint64_t interrupts_taken_ = 0;
  uint64_t skipped_passes_ = 0;
  uint64_t time_reads_ = 0;
  uint64_t flash_uses_ = 0;
  uint64_t time_jumps_ = 0;
  Cycles jumped_time_{};
  Anchor anchor_;
  StateWriter scratch_;
  StateWriter image_;
  StateWriter last_image_;
  Instant limit_after_jump_ = kNever;
  Instant no_anchor_before_{};
  // When the search under way began, through every new anchor it took.
  Instant search_began_{};
  StateWriter trial_before_;
  StateWriter trial_after_;
  StateWriter trial_memory_;
  uint64_t trial_runs_ = 0;
  uint64_t spends_ = 0;
  // When each source was last seen restarted or acting in its handler: not taken as free soon
  // after.
  std::array<Instant, kFreeSources> acted_at_{};
  std::array<uint64_t, kFreeSources> restarts_seen_{};
  // How often the wait before trying a source free again has doubled.
  std::array<uint8_t, kFreeSources> retry_doublings_{};
  // When each source's event, and the last of every other device's, fired: a pass that runs only
  // because a free source struck is no place for an anchor, since the repeat need not hold it.
  std::array<Instant, kFreeSources> source_fired_at_{};
  Instant fixed_fired_at_{};

  Nvic nvic_;
  Gpio gpio_;
  Timer tim3_;
  Timer tim6_;
  Timer tim7_;
  Adc adc_;
  Dma dma_;
  Usart usart_;
  Flash flash_;
  Oscillators oscillators_;

  int64_t hclk_hz_ = 16'000'000;
  int64_t pclk_hz_ = 16'000'000;
  uint32_t clock_gates_ = 0;

  bool systick_enabled_ = false;
  Cycles systick_period_{48000};
  uint32_t systick_reload_ = 48000;
  Instant systick_next_ = kNever;
  uint64_t systick_configurations_ = 0;
  uint32_t tick_count_ = 0;
  Instant systick_delay_from_ = kNever;
  Cycles systick_delay_{};
  // A delayed tick's exception is held back until this instant.
  Instant systick_held_until_ = kNever;

  bool watchdog_running_ = false;
  uint32_t watchdog_prescaler_code_ = 0;
  uint32_t watchdog_reload_ = 0xFFF;
  Instant watchdog_expiry_ = kNever;
  Cycles watchdog_timeout_{};

  Instant power_cut_ = kNever;
  Instant stall_from_ = kNever;
  Instant stall_until_ = kNever;
};

}  // namespace sim
