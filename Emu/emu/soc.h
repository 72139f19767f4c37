// The emulated STM32G070: a Cortex-M0+ core (Unicorn, Thumb, M-class) running the shipped image
// instruction by instruction, with our exception model, the memory map, and register models of
// every peripheral the image uses. Time counts in cycles of the 48 MHz time base; the core is
// charged per instruction as the Cortex-M0+ executes it, with the flash wait state.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "emu/debugger.h"
#include "emu/memory_map.h"
#include "emu/pass_footprint.h"
#include "emu/peripheral.h"
#include "sim/converter_error.h"
#include "sim/observer.h"
#include "sim/pins.h"

struct uc_struct;

namespace emu {

class SystemControl;
class Rcc;
class Pwr;
class FlashInterface;
class GpioPort;
class Timer;
class Adc;
class Dma;
class DmaMux;
class Usart;
class Iwdg;
class CycleCosts;

struct SocSettings {
  double lsi_hz = 32000.0;
  Cycles hse_startup = sim::cycles(std::chrono::microseconds{2000});
  Cycles lsi_startup = sim::cycles(std::chrono::microseconds{80});
  Cycles pll_lock = sim::cycles(std::chrono::microseconds{15});
  Cycles adc_regulator_startup = sim::cycles(std::chrono::microseconds{20});
  Cycles page_erase = sim::cycles(std::chrono::microseconds{22'000});
  Cycles double_word_program = sim::cycles(std::chrono::microseconds{85});
  // The crystal never starts (also a fault to inject at any instant: Soc::fail_crystal).
  bool crystal_fails = false;
  sim::ConverterError converter_error;
  Cycles peer_bit_time = Cycles{5000};  // 9600 baud
  bool idle_skip = true;
  // Unaligned loads and stores fault, as on the chip; checking them slows the engine down. The
  // check's hook also shows the idle skip what a pass touches, so that it knows an idle pass
  // again when it comes; without the check every pass after an interrupt runs.
  bool unaligned_faults = true;
  // Due events and interrupts are taken inside the emulator's block hook instead of leaving
  // and restarting it (the same instants; off only to compare the two).
  bool events_in_hook = true;
  // End of the image's static data (.data, .bss); 0: unknown, the whole RAM is compared.
  uint32_t static_end = 0;
  // Events and interrupts strike between any two instructions, not only where the engine starts
  // a block of them (a hook on every instruction: slower). The cycle model is not exact to the
  // instruction, so a due event strikes at the first boundary at or after its instant or, as the
  // seed draws, at a later one (each further boundary with half the chance).
  bool events_between_instructions = false;
  uint64_t strike_seed = 0;
  // The steady-state skip: when the whole chip stands again at a main-loop pass as it stood at
  // an earlier one (instants taken relative to now), whole repeats of that stretch are jumped up
  // to the next thing from outside. A repeat is looked for over at most `steady_horizon`.
  bool steady_skip = false;
  Cycles steady_horizon = sim::cycles(std::chrono::seconds{200});
  // How long the models may go without standing as at the anchor before a new one is taken.
  Cycles steady_phases_lost = sim::cycles(std::chrono::seconds{20});
  // The firmware's millisecond count in RAM (0: none): left out of the compare, grown over a
  // jump as in the repeats, and read outside the tick's handler only as a read of the time.
  uint32_t tick_counter = 0;
};

// The analog level on a converter channel at an instant, in counts of 12 bits.
using AnalogInput = std::function<uint16_t(int channel, Instant at)>;

enum class StopReason { Deadline, Lockup };

// A HardFault or a lockup, with what the core stacked or held then.
struct CoreFault {
  bool lockup = false;
  size_t violation = 0;             // its entry in violations()
  uint32_t address = 0;             // the faulting instruction
  std::array<uint32_t, 8> frame{};  // r0-r3, r12, lr, pc, xPSR (stacked, or held at a lockup)
  bool operator==(const CoreFault&) const = default;
};

struct Snapshot;
struct ModelStates;

// Everything of the chip around the core and its models that changes as it runs: time, power,
// the core's timing and exception bookkeeping, the idle skip's knowledge, the pins as last seen,
// counters. A value type (Soc's base, so the chip's code reads the fields as its own), copied
// whole into a snapshot.
struct SocState {
  SocState() : footprint_(kRamSize) {}

  std::vector<RuleViolation> violations_;
  Instant now_{};
  Instant refresh_stall_from_ = kNever;
  Instant refresh_stall_until_ = kNever;
  Instant stalled_until_{};
  Instant power_cut_at_ = kNever;
  bool powered_ = false;
  bool locked_up_ = false;
  bool clock_stopped_ = false;
  bool stop_requested_ = false;
  bool check_interrupts_ = false;
  int core_clock_scale_ = 3;  // 48 MHz base cycles per core cycle
  int flash_latency_ = 0;
  uint32_t previous_fallthrough_ = 0;
  bool previous_cond_ = false;
  uint32_t tail_exc_return_ = 0;
  // The block running under the instruction hook: how far into it the core is.
  struct BlockProgress {
    bool armed = false;
    uint32_t start = 0;
    uint32_t previous = 0;      // the instruction before the current one
    int64_t full = 0;           // the block's charge in core cycles
    int64_t done = 0;           // the charge of its instructions already run
    uint16_t instructions = 0;  // in the block
    uint16_t executed = 0;
    bool operator==(const BlockProgress&) const = default;
  };
  BlockProgress block_progress_;
  // The end of the block that ran last if it ended in WFI (the engine stops after a WFI), and
  // whether the core sleeps: no instruction runs until an exception is pending that would
  // pre-empt with PRIMASK clear.
  uint32_t wfi_end_ = 0;
  bool sleeping_ = false;
  uint64_t strike_state_ = 0;
  uint64_t instructions_ = 0;
  uint64_t exceptions_taken_ = 0;
  int watchdog_resets_ = 0;
  std::optional<sim::ResetCause> reset_pending_;
  // A reset vector without the Thumb bit: the first fetch faults.
  std::optional<uint32_t> reset_in_invalid_state_;
  std::set<std::string> invalid_state_reported_;

  // Idle skip: the state at the previous pass boundary.
  bool activity_ = true;
  Instant previous_boundary_{};
  std::vector<uint8_t> idle_static_;
  std::vector<uint8_t> idle_stack_;
  std::array<uint32_t, 16> idle_registers_{};
  // What the running pass depends on (recorded by the access hook, so only with the alignment
  // check on), and the last pass that changed nothing, to be recognised when it comes again.
  PassFootprint footprint_;
  struct IdlePass {
    explicit IdlePass(size_t ram_size) : footprint(ram_size) {}
    PassFootprint footprint;
    std::array<uint32_t, 16> registers{};
    std::array<uint32_t, 4> mode{};
    Cycles length{};
    int flash_latency = 0;
    int core_clock_scale = 0;
    bool operator==(const IdlePass&) const = default;
  };
  std::optional<IdlePass> idle_pass_;
  bool fast_forward_ = false;
  uint64_t skipped_passes_ = 0;
  uint64_t passes_ = 0;
  std::vector<CoreFault> faults_;
  size_t fault_violations_ = 0;  // violations_ when the last fault was recorded
  std::array<sim::PinState, sim::kPortCount * 16> pin_states_{};
  std::array<Instant, sim::kPortCount * 16> pin_changed_at_{};
  // The steady-state skip: reads of the millisecond count outside the tick's handler (reads of
  // the time: no jump spans one), the jumps made and the time they covered.
  uint64_t counter_reads_ = 0;
  uint64_t steady_jumps_ = 0;
  Cycles jumped_time_{};

  bool operator==(const SocState&) const = default;
};

class Soc : private SocState {
 public:
  Soc(std::span<const uint8_t> flash_contents, SocSettings settings, sim::McuObserver& observer);
  ~Soc();
  Soc(const Soc&) = delete;
  Soc& operator=(const Soc&) = delete;

  // Loads the loadable segments of an ELF file into a flash image (erased elsewhere).
  static std::vector<uint8_t> flash_from_elf(const std::filesystem::path& elf);

  // --- power and time ---------------------------------------------------------------------
  void set_powered(bool on);
  bool powered() const { return powered_; }
  Instant now() const { return now_; }
  // Runs the chip until `until` (or until `stop` holds, checked between blocks of instructions).
  void run_until(Instant until, const std::function<bool()>& stop = nullptr);
  // The whole chip as it is now (between runs), and the chip put back to such a moment: the
  // core, RAM, flash, every model, time and counters. The board's observers hear nothing of a
  // restore; the translations of code that differs are dropped.
  Snapshot snapshot() const;
  void restore(const Snapshot& snapshot);
  // Each block of instructions the core starts adds one (up to 255) to the counter its address
  // hashes to: a fuzzer's view of the firmware's paths. Empty: none counted.
  void count_blocks(std::span<uint8_t> counters) { block_counters_ = counters; }
  int watchdog_resets() const { return watchdog_resets_; }
  bool locked_up() const { return locked_up_; }
  bool sleeping() const { return sleeping_; }
  uint64_t instructions() const { return instructions_; }
  uint64_t skipped_passes() const { return skipped_passes_; }
  uint64_t passes() const { return passes_; }
  uint64_t exceptions_taken() const { return exceptions_taken_; }
  // Jumps of the steady-state skip and the time they covered.
  uint64_t time_jumps() const { return steady_jumps_; }
  Cycles jumped_time() const { return jumped_time_; }
  // Where the core is (for diagnostics).
  uint32_t program_counter() const;
  uint32_t link_register() const;

  // --- the board side ---------------------------------------------------------------------
  sim::PinState pin(sim::PinId id) const;
  Instant last_change(sim::PinId id) const;
  void set_input(sim::PinId id, bool high);
  void set_analog_input(AnalogInput input) { analog_input_ = std::move(input); }
  uint16_t sample_analog(int channel, Instant at) const;
  // Queues bytes arriving on the receive pin, the first starting no earlier than now.
  void serial_input(std::span<const uint8_t> bytes) { serial_input(bytes, now_); }
  // The same, the first starting no earlier than `start`.
  void serial_input(std::span<const uint8_t> bytes, Instant start);
  void inject_serial_error(sim::SerialError error);
  std::span<const uint8_t> flash() const { return flash_; }
  void program_flash_with_probe(uint32_t address, std::span<const uint8_t> data);
  void fail_flash_program_at(int double_word);
  void cut_power_at(Instant at) { power_cut_at_ = at; }
  // The crystal stops now and starts no more until `failed` is false again. A system clock taken
  // from it stops: the core and every peripheral but the watchdog (on its own oscillator) stand
  // still until a reset or the power goes.
  void fail_crystal(bool failed);
  bool clock_stopped() const { return clock_stopped_; }
  const std::vector<RuleViolation>& violations() const { return violations_; }
  // The host's view of a RAM address (for a tool reading the firmware's variables).
  void* ram_at(uint32_t address) const;
  // A tool's look at the chip after every event, exception entry and return, and core write to a
  // peripheral.
  void set_watch(std::function<void()> watch) { watch_ = std::move(watch); }
  // Whether the watch may miss a stretch that only repeats earlier ones; while a watch is set
  // without it, the steady-state skip never jumps.
  void set_watch_allows_jump(std::function<bool()> allows) {
    watch_allows_jump_ = std::move(allows);
  }
  // Called at every exception entry with the exception's number.
  void set_interrupt_hook(std::function<void(int, Instant)> hook) {
    interrupt_hook_ = std::move(hook);
  }
  // A hook that may miss the entries of a jumped repeat lets the steady-state skip run.
  void set_interrupt_hook_allows_jump(bool allows) { interrupt_hook_allows_jump_ = allows; }
  // The main loop's refreshes of the watchdog are lost during [from, until).
  void stall_watchdog_refresh(Instant from, Instant until) {
    refresh_stall_from_ = from;
    refresh_stall_until_ = until;
  }
  bool refresh_stalled() const {
    return now_ >= refresh_stall_from_ && now_ < refresh_stall_until_;
  }
  const Iwdg& iwdg() const { return *iwdg_; }
  sim::McuObserver& observer() { return observer_; }

  // --- a debugger's stop points and view (the GDB server) --------------------------------
  // Attached before the first instruction, the debugger gets the core halted there; every
  // instruction is then looked at (and the idle skip is off, which changes no outcome). nullptr
  // (also from inside `halted`) removes every stop point and lets the chip run on.
  void attach_debugger(Debugger* debugger);
  void set_breakpoint(uint32_t address, bool on);
  void set_watchpoint(uint32_t address, uint32_t length, WatchKind kind, bool on);
  // The next run executes one instruction (entering a handler first if one is due) and halts.
  void step_next() { stepping_ = true; }
  // Instructions run since the debugger was attached: an instant of a deterministic run (the
  // same count is the same instant in a replay of it).
  uint64_t debug_instructions() const { return executed_; }
  // The core halts (HaltReason::Reached) before the instruction run when the count is `count`
  // (after a watchpoint's halt for the instruction before, ahead of any other stop point).
  void halt_at_instruction(uint64_t count) { halt_at_count_ = count; }
  uint32_t debug_register(int number) const;
  void set_debug_register(int number, uint32_t value);
  // Memory as the debugger reads and writes it: RAM, flash (the code too, as a probe writes it),
  // peripheral registers through their models (a peripheral whose clock is off reads 0 and
  // ignores writes, without a broken rule); false where nothing is mapped.
  bool debug_read(uint32_t address, std::span<uint8_t> bytes);
  bool debug_write(uint32_t address, std::span<const uint8_t> bytes);
  // The chip's system reset (as SYSRESETREQ): the core restarts at the reset vector, RAM stays.
  void debug_reset() {
    resume_in_block_.reset();
    reset_chip(sim::ResetCause::PowerOn);
  }

  using FaultRecord = CoreFault;
  const std::vector<FaultRecord>& faults() const { return faults_; }

  // --- services for the register models -----------------------------------------------------
  const SocSettings& settings() const { return settings_; }
  void violation(std::string_view block, std::string_view reg, std::string rule);
  SystemControl& scs() { return *scs_; }
  Rcc& rcc() { return *rcc_; }
  const Rcc& rcc() const { return *rcc_; }
  FlashInterface& flash_interface() { return *flash_interface_; }
  const FlashInterface& flash_interface() const { return *flash_interface_; }
  GpioPort& gpio(sim::Port port) { return *ports_[static_cast<size_t>(port)]; }
  const GpioPort& gpio(sim::Port port) const { return *ports_[static_cast<size_t>(port)]; }
  Timer& tim3() { return *tim3_; }
  const Timer& tim3() const { return *tim3_; }
  Dma& dma() { return *dma_; }
  Adc& adc() { return *adc_; }
  Usart& usart1() { return *usart1_; }
  const Usart& usart1() const { return *usart1_; }
  std::span<uint8_t> flash_array() { return flash_; }
  // DMA's view of the bus (RAM and peripherals); false on an address it cannot reach.
  bool bus_read(uint32_t address, unsigned size, uint32_t& value);
  bool bus_write(uint32_t address, unsigned size, uint32_t value);
  // The core notices a newly pending interrupt at its next instruction block.
  void interrupt_requested();
  // The core does not fetch before `until` (flash busy): time runs, no instruction does.
  void stall_core_until(Instant until);
  // The state of the chip changed otherwise than through memory (for the idle skip), or a read
  // returned something that depends on time.
  void note_activity() { activity_ = true; }
  // The main loop's watchdog refresh: a pass boundary where idle passes may be skipped.
  void main_loop_pass_boundary();
  // The flash's code in [begin, end) changed (an erase, a program): the engine's translations of
  // the old code are dropped before the core runs again.
  void code_changed(uint32_t begin, uint32_t end);
  // A new HCLK (after a clock switch or prescaler change).
  void clocks_changed();
  // A peripheral clock gate changed.
  void gates_changed();
  bool pwr_range2() const;
  // The system clock's source stopped (the crystal failed under it).
  void system_clock_lost();
  // Whether `pin` is in alternate-function mode with function `af` (a peripheral's signal
  // reaches the pin, or the pin's the peripheral, only then).
  bool routed(sim::PinId pin, unsigned af) const;
  // Whether `pin` is in analog mode (the converter sees the pad only then).
  bool analog_pin(sim::PinId pin) const;
  void watchdog_reset();
  // A pin whose level may have changed (output latch, mode, alternate function).
  void refresh_pin(sim::PinId id);

  // Cycle accounting, called by the instruction-block hook.
  void on_block(uint32_t address, uint32_t size);
  void on_core_exception(uint32_t number);
  // Called before each instruction when events strike between instructions.
  void on_instruction(uint32_t address);
  // Every instruction while a debugger is attached; every access while it watches memory.
  void on_debug_instruction(uint32_t address);
  void on_debug_access(uint32_t address, unsigned size, bool write);

 private:
  void map_memory();
  void reset_chip(sim::ResetCause cause);
  Instant next_deadline() const;
  void fire_due_events();
  // The due events only; false if the power was cut.
  bool fire_timed_events();
  bool interrupt_taken_before(Instant at) const;
  bool continue_in_place(uint32_t address);
  // Whether a due event strikes at this boundary rather than a later one (seeded).
  bool strike_now();
  void run_instructions(Instant until);
  void drop_stale_translations();
  void take_pending_exception();
  // `invalid_state_at`: the entry is a fault of the first fetch at that address in a state
  // without the Thumb bit (stacked with T clear).
  void enter_exception(int exception, bool tail_chain,
                       std::optional<uint32_t> invalid_state_at = std::nullopt);
  void return_from_exception(uint32_t exc_return);
  void set_ipsr(uint32_t exception);
  void hard_fault(const std::string& why);
  // The core would execute at `pc` with the Thumb bit clear: it faults before the instruction
  // (reported once for each cause, since a handler that returns meets the same fault again).
  void invalid_state(const std::string& why, uint32_t pc);
  void take_hard_fault(std::optional<uint32_t> invalid_state_at);
  std::optional<bool> alternate_output(sim::PinId id) const;
  bool idle_state_unchanged();
  // The core's state at a pass boundary beyond what the idle compare holds.
  std::array<uint32_t, 4> mode_registers() const;
  // Whether the pass that starts here repeats the last idle pass, which changed nothing.
  bool idle_pass_repeats(const std::array<uint32_t, 16>& registers) const;
  // Moves the core from the first block after a pass boundary to where the idle pass it repeats
  // would be when the core next stops; false if that is here.
  bool fast_forward(uint32_t address);
  // A byte or half-word access to the system control space: refused (true) with a fault.
  bool narrow_system_access(uint32_t address, unsigned size, const char* what);
  // The core halts before the instruction at `address`.
  void halt_here(uint32_t address, Halt halt);
  void deliver_halt(Halt halt);
  void record_fault(bool lockup, uint32_t address);
  // The steady-state skip (steady_skip.cpp), looked for at each main-loop pass boundary.
  struct Anchor;
  void look_for_repeat();
  bool repeat_possible() const;
  // The first instant at which something from outside acts: the end of the run (the harness's
  // turn), a power cut, a refresh stall's start or end.
  Instant external_limit() const;
  // Where every model stands against now: a cheap first test before the whole state.
  std::vector<int64_t> phases() const;
  bool phases_match(const std::vector<int64_t>& phases) const;
  int64_t phase_of(const Peripheral& model) const;
  void set_anchor();
  void jump(int64_t repeats, Cycles cycle, Snapshot& current);
  void note_counter_access(uint32_t offset, bool write) {
    if (offset == counter_offset_ && !write && !in_tick_handler()) {
      ++counter_reads_;
    }
  }
  bool in_tick_handler() const;
  // The whole chip as it stands; inside a run the engine's context is left out (the registers
  // are read one by one).
  Snapshot capture(bool with_context) const;
  void restore_models(const ModelStates& models);
  // A read of `size` bytes at `address` as the core would see it, if the read is free of effects.
  std::optional<uint32_t> peek(uint32_t address, unsigned size) const;

  SocSettings settings_;
  sim::McuObserver& observer_;
  uc_struct* uc_ = nullptr;
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> ram_;
  std::vector<uint8_t> system_memory_;
  std::vector<std::unique_ptr<Peripheral>> peripherals_;
  std::vector<Peripheral*> timed_;
  // What still runs with the system clock stopped: the watchdog on its own oscillator.
  std::vector<Peripheral*> timed_without_clock_;
  const std::vector<Peripheral*>& running_models() const {
    return clock_stopped_ ? timed_without_clock_ : timed_;
  }
  // Address decoding for the peripheral windows: one slot per 1 KB.
  std::vector<Peripheral*> apb_ahb_slots_;
  std::vector<Peripheral*> ioport_slots_;
  SystemControl* scs_ = nullptr;
  Rcc* rcc_ = nullptr;
  Pwr* pwr_ = nullptr;
  FlashInterface* flash_interface_ = nullptr;
  std::array<GpioPort*, sim::kPortCount> ports_{};
  Timer* tim3_ = nullptr;
  Timer* tim6_ = nullptr;
  Timer* tim7_ = nullptr;
  Adc* adc_ = nullptr;
  Dma* dma_ = nullptr;
  Usart* usart1_ = nullptr;
  Iwdg* iwdg_ = nullptr;
  std::unique_ptr<CycleCosts> costs_;
  struct MmioWindow {
    Soc* soc;
    uint32_t base;
  };
  std::vector<std::unique_ptr<MmioWindow>> windows_;
  Peripheral* decode(uint32_t address) const;

  AnalogInput analog_input_;
  std::function<void()> watch_;
  std::function<void(int, Instant)> interrupt_hook_;
  std::function<bool()> watch_allows_jump_;
  bool interrupt_hook_allows_jump_ = false;
  uint32_t counter_offset_ = UINT32_MAX;  // the millisecond count's offset into RAM
  std::unique_ptr<Anchor> anchor_;
  Instant limit_after_jump_ = kNever;
  Instant no_anchor_before_{};
  Instant run_limit_ = kNever;
  Instant until_ = kNever;
  // Set while an exception is entered from the block hook: the block the core was about to run.
  std::optional<uint32_t> resume_address_;
  bool redirected_ = false;
  std::exception_ptr hook_failure_;
  bool in_emulation_ = false;
  std::optional<uint32_t> pending_fault_;
  // What RAM held where a faulting unaligned store went.
  struct UndoStore {
    uint32_t address;
    std::array<uint8_t, 4> bytes;
  };
  std::optional<UndoStore> undo_store_;
  std::function<bool()> stop_condition_;
  // The debugger and its stop points.
  Debugger* debugger_ = nullptr;
  bool debug_hooks_ = false;
  std::set<uint32_t> breakpoints_;
  struct Watchpoint {
    uint32_t address;
    uint32_t length;
    WatchKind kind;
  };
  std::vector<Watchpoint> watchpoints_;
  std::optional<Halt> watch_hit_;  // halts before the next instruction (a watch hit, a fault)
  std::optional<Halt> pending_halt_;
  bool halt_at_start_ = false;
  bool stepping_ = false;
  bool first_after_resume_ = false;
  uint32_t resume_pc_ = 0;
  uint32_t poll_countdown_ = 0;
  // Where the core halted inside a block that was charged whole: it goes on there as in the
  // block, without a new one's charge or look at events.
  std::optional<uint32_t> resume_in_block_;
  std::optional<uint32_t> stopped_before_;  // the block the block hook stopped the core before
  uint64_t executed_ = 0;                   // instructions run since the debugger was attached
  std::optional<uint64_t> halt_at_count_;
  DmaMux* dmamux_ = nullptr;
  // Code that changed since the core last ran (what the engine translated before is dropped:
  // the engine's cache, not the chip's state, so no snapshot holds it).
  std::vector<std::pair<uint32_t, uint32_t>> stale_code_;
  std::span<uint8_t> block_counters_;
  // The flash of the last snapshot, shared by the next one while the flash still holds it.
  mutable std::shared_ptr<const std::vector<uint8_t>> last_flash_;
};

inline Instant Peripheral::now() const {
  return soc_.now();
}

}  // namespace emu
