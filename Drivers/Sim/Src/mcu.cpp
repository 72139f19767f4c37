#include "sim/mcu.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "stm32g0xx_hal_rcc.h"

// The peripheral register space of the one simulated chip of this process.
SimRegisterSpace sim_registers{};

namespace sim {
namespace {

constexpr int kTim3Channels = 2;
constexpr uint32_t kAdcDmaRequest = 5;
constexpr PinId kUsartRxPin{Port::A, 10};
constexpr unsigned kUsartFunction = 1;
constexpr uint32_t kRccCrHseOn = 1U << 16;
constexpr uint32_t kRccCrCssOn = 1U << 19;
constexpr uint32_t kRccCrPllOn = 1U << 24;
constexpr uint32_t kRccCssFlag = 1U << 8;  // CIFR's CSSF, CICR's CSSC
constexpr int64_t kHsiHz = 16'000'000;

}  // namespace

Mcu::Mcu(McuSettings settings, McuObserver& observer)
    : settings_(std::move(settings)),
      observer_(observer),
      gpio_(sim_registers, observer, [this](PinId pin) { return alternate_output(pin); }),
      tim3_(sim_registers.tim3, TIM3_IRQn, kTim3Channels, nvic_),
      tim6_(sim_registers.tim6, TIM6_IRQn, 0, nvic_),
      tim7_(sim_registers.tim7, TIM7_IRQn, 0, nvic_),
      dma_(nvic_),
      usart_(nvic_, dma_, sim_registers.usart1),
      flash_(sim_registers.flash, observer, settings_.flash_timing, settings_.flash_file) {
  if (current_ != nullptr) {
    throw std::logic_error("only one simulated chip can run in a process at a time");
  }
  current_ = this;
  tim3_.on_output_change([this] { refresh_pwm_pins(); });
  usart_.set_receive_route([this] { return gpio_.routed(kUsartRxPin, kUsartFunction); });
  reset_chip();
}

Mcu::~Mcu() {
  current_ = nullptr;
}

void Mcu::attach(const FirmwareEntry& entry, FirmwareMemory* memory) {
  entry_ = entry;
  memory_ = memory;
}

Timer* Mcu::timer(const TIM_TypeDef* regs) {
  if (regs == &sim_registers.tim3) {
    return &tim3_;
  }
  if (regs == &sim_registers.tim6) {
    return &tim6_;
  }
  if (regs == &sim_registers.tim7) {
    return &tim7_;
  }
  return nullptr;
}

void Mcu::reset_chip() {
  anchor_.set = false;
  nvic_.reset();
  current_priority_ = kThreadPriority;
  activity_ = true;
  tim3_.reset();
  refresh_pwm_pins();
  tim6_.reset();
  tim7_.reset();
  adc_.reset();
  dma_.reset();
  usart_.reset();
  flash_.reset(now_);
  oscillators_ = Oscillators{};
  clock_stopped_ = false;
  clock_failure_flag_ = false;
  sim_registers.rcc = RCC_TypeDef{};
  sim_registers.pwr = PWR_TypeDef{};
  sim_registers.iwdg = IWDG_TypeDef{};
  sim_registers.iwdg.RLR = 0xFFF;
  sim_registers.iwdg.WINR = 0xFFF;
  sim_registers.usart1 = USART_TypeDef{};
  sim_registers.adc1 = ADC_TypeDef{};
  hclk_hz_ = 16'000'000;
  pclk_hz_ = 16'000'000;
  clock_gates_ = 0;
  systick_enabled_ = false;
  systick_next_ = kNever;
  systick_held_until_ = kNever;
  tick_count_ = 0;
  watchdog_running_ = false;
  watchdog_prescaler_code_ = 0;
  watchdog_reload_ = 0xFFF;
  watchdog_expiry_ = kNever;
  update_watchdog_timeout();
  tim3_.set_kernel_clock_period(timer_kernel_period());
  tim6_.set_kernel_clock_period(timer_kernel_period());
  tim7_.set_kernel_clock_period(timer_kernel_period());
  gpio_.reset(now_);
  update_rare_events();
}

void Mcu::set_powered(bool on) {
  if (on == powered_) {
    return;
  }
  powered_ = on;
  anchor_.set = false;
  observer_.powered(on, now_);
}

Instant Mcu::serial_input(std::span<const uint8_t> bytes, Instant start) {
  Instant free = std::max(start, now_);
  for (const uint8_t byte : bytes) {
    const Instant begin = std::max(free, usart_.line_free());
    observer_.serial_arriving(byte, begin);
    free = usart_.arrive(byte, begin, settings_.peer_bit_time);
  }
  return free;
}

void Mcu::configure_systick(uint32_t reload_core_clocks, int priority) {
  systick_enabled_ = true;
  ++systick_configurations_;
  systick_reload_ = reload_core_clocks;
  systick_period_ = period_of(hclk_hz_) * static_cast<int64_t>(reload_core_clocks);
  systick_next_ = now_ + systick_period_;
  nvic_.set_priority(kSysTickException, priority);
}

void Mcu::set_bus_clocks(int64_t hclk_hz, int64_t pclk_hz) {
  hclk_hz_ = hclk_hz;
  pclk_hz_ = pclk_hz;
  tim3_.set_kernel_clock_period(timer_kernel_period());
  tim6_.set_kernel_clock_period(timer_kernel_period());
  tim7_.set_kernel_clock_period(timer_kernel_period());
}

Cycles Mcu::timer_kernel_period() const {
  // With an APB divider the timers run at twice the bus clock.
  const int64_t timer_hz = pclk_hz_ == hclk_hz_ ? pclk_hz_ : 2 * pclk_hz_;
  return period_of(timer_hz);
}

void Mcu::set_clock_gate(int gate, bool on) {
  clock_gates_ = on ? (clock_gates_ | (1U << gate)) : (clock_gates_ & ~(1U << gate));
  switch (static_cast<RCC_ClockGate>(gate)) {
    case RCC_GATE_GPIOA:
      gpio_.set_port_clock(Port::A, on);
      break;
    case RCC_GATE_GPIOB:
      gpio_.set_port_clock(Port::B, on);
      break;
    case RCC_GATE_GPIOC:
      gpio_.set_port_clock(Port::C, on);
      break;
    case RCC_GATE_GPIOD:
      gpio_.set_port_clock(Port::D, on);
      break;
    case RCC_GATE_GPIOF:
      gpio_.set_port_clock(Port::F, on);
      break;
    case RCC_GATE_DMA1:
      dma_.set_clock(on);
      break;
    case RCC_GATE_ADC:
      adc_.set_clock(on);
      break;
    case RCC_GATE_USART1:
      usart_.set_clock(on);
      break;
    default:
      break;
  }
}

void Mcu::update_watchdog_timeout() {
  const double counts = static_cast<double>((watchdog_reload_ & 0xFFF) + 1) *
                        static_cast<double>(4U << std::min(watchdog_prescaler_code_, 6U));
  watchdog_timeout_ =
      Cycles{static_cast<int64_t>(std::llround(counts * kCoreHz / settings_.lsi_hz))};
}

void Mcu::start_watchdog() {
  if (!watchdog_running_) {
    watchdog_running_ = true;
    watchdog_expiry_ = now_ + watchdog_timeout();
  }
}

void Mcu::set_watchdog_config(uint32_t prescaler_code, uint32_t reload) {
  watchdog_prescaler_code_ = prescaler_code;
  watchdog_reload_ = reload;
  update_watchdog_timeout();
}

void Mcu::refresh_watchdog() {
  if (watchdog_running_) {
    watchdog_expiry_ = now_ + watchdog_timeout();
  }
}

void Mcu::main_loop_refresh(const void* call_site) {
  if (settings_.steady_state_skip && call_site != nullptr) {
    look_for_repeat(call_site);
  }
  const Cycles pass = settings_.main_loop_pass;
  const bool idle_skip = settings_.idle_skip && memory_ != nullptr && pass > Cycles{0};
  // Whether the memory is still the copy taken when the last pass started.
  bool snapshot_current = false;
  if (idle_skip && !activity_ && idle_copy_taken_) {
    // When the next event falls within the coming pass there is nothing to skip: no comparison.
    const Cycles until_event = next_event() - now_ - Cycles{1};
    if (until_event >= pass && memory_->unchanged_since_snapshot()) {
      // The last pass started and ended in the same state with nothing happening meanwhile, so
      // every pass until the next event does the same: jump to the one in which it falls.
      snapshot_current = true;
      const int64_t skip = until_event / pass;
      now_ += pass * skip;
      skipped_passes_ += static_cast<uint64_t>(skip);
    }
  }
  activity_ = false;
  const bool stalled = now_ >= stall_from_ && now_ < stall_until_;
  if (!stalled) {
    refresh_watchdog();
  }
  if (current_priority_ != kThreadPriority) {
    ++spends_;  // a refresh from a handler: interrupts could fall due inside it
  }
  const Instant next = run_until(now_ + pass);
  if (idle_skip && (activity_ || !snapshot_current)) {
    // The copy is taken where the pass starts, after the events its time brought: a pass that
    // then changes nothing proves itself idle at once, instead of one pass later. It is taken
    // only where that proof could pay, when no event falls within the pass after it; without
    // it the next refresh just does not skip.
    idle_copy_taken_ = next - now_ - Cycles{1} >= pass;
    if (idle_copy_taken_) {
      memory_->take_snapshot();
    }
    activity_ = false;
  }
}

std::optional<bool> Mcu::alternate_output(PinId pin) const {
  if (pin.port == Port::A && (pin.number == 6 || pin.number == 7)) {
    const int channel = pin.number - 6;
    if (tim3_.channel_enabled(channel)) {
      return tim3_.channel_high(channel);
    }
    return std::nullopt;
  }
  if (pin.port == Port::A && pin.number == 9 && usart_.transmitting_enabled() &&
      gpio_.routed(pin, kUsartFunction)) {
    return true;  // the idle level of the transmit line
  }
  return std::nullopt;
}

void Mcu::refresh_pwm_pins() {
  for (int channel = 0; channel < 2; ++channel) {
    const bool enabled = tim3_.channel_enabled(channel);
    if (enabled != pwm_enabled_[static_cast<size_t>(channel)]) {
      pwm_enabled_[static_cast<size_t>(channel)] = enabled;
      observer_.pwm_output(channel, enabled, now_);
    }
  }
  for (const PinId pin : {PinId{Port::A, 6}, PinId{Port::A, 7}}) {
    gpio_.refresh(pin, alternate_output(pin), now_);
  }
}

void Mcu::fire_events() {
  activity_ = true;
  if (power_cut_ <= now_) {
    power_cut_ = kNever;
    update_rare_events();
    set_powered(false);
    throw ResetUnwind{ResetUnwind::Reason::PowerCut};
  }
  if (watchdog_running_ && watchdog_expiry_ <= now_) {
    ++resets_;
    observer_.reset(ResetCause::Watchdog, now_);
    throw ResetUnwind{ResetUnwind::Reason::Watchdog};
  }
  if ((sim_registers.flash.SR & kFlashSr_Bsy) != 0) {
    flash_.advance(now_);  // an operation is pending: it may complete now
    fixed_fired_at_ = now_;
  }
  if (systick_enabled_ && systick_next_ <= now_) {
    source_fired_at_[kTickSource] = now_;
    const Instant due = systick_next_;
    systick_next_ += systick_period_;
    if (due >= systick_delay_from_) {
      systick_delay_from_ = kNever;
      systick_held_until_ = due + systick_delay_;
      update_rare_events();
    }
    if (systick_held_until_ == kNever) {
      nvic_.pend_systick();
    }
  }
  if (systick_held_until_ <= now_) {
    systick_held_until_ = kNever;
    nvic_.pend_systick();  // one exception for the delayed tick and every one lost behind it
  }
  // Only the models that are due: the others have nothing to do at this instant. (Spelled out:
  // a loop over a list of the timers builds the list at every event.) The steady-state skip
  // notes when each fired, in the order of `timers()`.
  if (tim3_.next_event() <= now_) {
    source_fired_at_[0] = now_;
    tim3_.advance(now_);
  }
  if (tim6_.next_event() <= now_) {
    source_fired_at_[1] = now_;
    tim6_.advance(now_);
  }
  if (tim7_.next_event() <= now_) {
    source_fired_at_[2] = now_;
    tim7_.advance(now_);
  }
  if (adc_.next_event() <= now_) {
    fixed_fired_at_ = now_;
    adc_.advance(
        now_,
        [this](int channel, Instant at) -> uint16_t {
          // Channels 0 to 7 are PA0 to PA7, seen only through their analog switch.
          if (channel < 8 && !gpio_.analog(PinId{Port::A, static_cast<uint8_t>(channel)})) {
            return uint16_t{0};
          }
          return settings_.converter_error.apply(analog_input_ ? analog_input_(channel, at)
                                                               : uint16_t{0});
        },
        [this](uint32_t value) { dma_.transfer(kAdcDmaRequest, value); });
  }
  if (usart_.next_event() <= now_) {
    fixed_fired_at_ = now_;
    usart_.advance(now_);
  }
  if (rare_events_ <= now_) {
    // One of them fell due (a delayed tick and a finished flash operation were handled above, a
    // stall's start or end needs nothing here): on to the next.
    const bool deadline = deadline_ <= now_;
    if (deadline) {
      deadline_ = kNever;
    }
    update_rare_events();
    if (deadline) {
      yield_to_harness();
    }
  }
}

void Mcu::yield_to_harness() {
  activity_ = true;
  // The harness may change anything while it runs: a repeat is looked for afresh afterwards.
  anchor_.set = false;
  if (yield_) {
    yield_();
  }
}

void Mcu::fail_crystal(bool failed) {
  crystal_failed_ = failed;
  if (!failed) {
    return;  // it starts at its next switch-on
  }
  const bool was_running = oscillators_.hse_ready;
  oscillators_.hse_ready = false;
  if (oscillators_.pll_on_crystal) {
    oscillators_.pll_ready = false;
  }
  if (!powered_) {
    return;
  }
  if (was_running && (sim_registers.rcc.CR & kRccCrCssOn) != 0U) {
    clock_security_trips();
  } else if (oscillators_.system_on_crystal) {
    clock_stopped_ = true;
    activity_ = true;
    anchor_.set = false;
    systick_held_until_ = kNever;
    update_rare_events();
  }
}

void Mcu::enable_clock_security() {
  sim_registers.rcc.CR = sim_registers.rcc.CR | kRccCrCssOn;
  note_change();
}

// No public figure gives the detector's latency: the switch and the NMI come at once.
void Mcu::clock_security_trips() {
  activity_ = true;
  anchor_.set = false;
  sim_registers.rcc.CR = sim_registers.rcc.CR & ~kRccCrHseOn;
  if (oscillators_.system_on_crystal) {
    if (oscillators_.pll_on_crystal) {
      sim_registers.rcc.CR = sim_registers.rcc.CR & ~kRccCrPllOn;
      oscillators_.pll_ready = false;
    }
    oscillators_.system_on_crystal = false;
    change_system_clock(kHsiHz);
  }
  clock_failure_flag_ = true;
  sim_registers.rcc.CIFR = sim_registers.rcc.CIFR | kRccCssFlag;
}

void Mcu::clear_clock_failure_flag() {
  clock_failure_flag_ = false;
  sim_registers.rcc.CIFR = sim_registers.rcc.CIFR & ~kRccCssFlag;
}

void Mcu::change_system_clock(int64_t hz) {
  const int64_t old = oscillators_.system_hz;
  oscillators_.system_hz = hz;
  // Every period in the 48 MHz time base scales by old / new.
  const auto scale = [&](Cycles c) { return c * old / hz; };
  if (systick_enabled_ && systick_next_ != kNever) {
    systick_next_ = now_ + scale(systick_next_ - now_);
  }
  systick_period_ = scale(systick_period_);
  hclk_hz_ = hclk_hz_ * hz / old;
  pclk_hz_ = pclk_hz_ * hz / old;
  for (Timer* timer : timers()) {
    timer->rescale_clock(now_, timer_kernel_period());
  }
  usart_.rescale_clock(old, hz);
  adc_.rescale_clock(now_, old, hz);
}

void Mcu::take_clock_failure_nmi() {
  anchor_.set = false;
  run_exception(kNmiException, kNmiPriority);
  if (clock_failure_flag_) {
    // The NMI comes back for as long as CSSF stays set: nothing below it runs again.
    current_priority_ = kNmiPriority;
    halt();
  }
}

void Mcu::run_without_clock() {
  for (;;) {
    if (quiescent_point()) {
      continue;
    }
    const Instant expiry = watchdog_running_ ? watchdog_expiry_ : kNever;
    now_ = std::max(now_, std::min(expiry, rare_events_));
    if (power_cut_ <= now_ || expiry <= now_) {
      fire_events();  // the reset or the power cut unwinds from here
    }
    const bool deadline = deadline_ <= now_;
    if (deadline) {
      deadline_ = kNever;
    }
    update_rare_events();  // a flash operation's end or a stall's edge: nothing runs to see it
    if (deadline) {
      yield_to_harness();
    }
  }
}

Instant Mcu::run_until(Instant until) {
  for (;;) {
    if (clock_stopped_) {
      run_without_clock();
    }
    deliver_interrupts();
    if (quiescent_point()) {
      continue;
    }
    const Instant next = next_event();
    if (next > until) {
      now_ = std::max(now_, until);
      return next;
    }
    now_ = std::max(now_, next);
    fire_events();
    if (anchor_.set && current_priority_ == kThreadPriority) {
      // The devices changed memory or registers (a transfer, a flag), and an interrupt that
      // falls due now is taken on what they left: a free timer's could strike here.
      note_image();
    }
  }
}

bool Mcu::look_at_quiescent_point() {
  if (stop_ && stop_()) {
    stop_ = nullptr;
    yield_to_harness();
    return true;
  }
  if (watch_ && watch_()) {
    yield_to_harness();
    return true;
  }
  return false;
}

void Mcu::wait_for_event() {
  if (clock_stopped_) {
    run_without_clock();
  }
  ++spends_;
  deliver_interrupts();
  while (quiescent_point()) {
    deliver_interrupts();
  }
  now_ = std::max(now_, next_event());
  fire_events();
  deliver_interrupts();
}

void Mcu::halt() {
  for (;;) {
    run_until(kNever);
  }
}

void Mcu::take_pending() {
  // Nothing pre-empts the highest level, which deliver_interrupts() leaves out.
  while (const auto exception = nvic_.next_to_take(current_priority_)) {
    end_trial_before_effect();  // a handler taken inside a trial run could act outside
    take(*exception);
  }
}

void Mcu::take_nmi() {
  anchor_.set = false;  // a fault from outside the repeat: look afresh afterwards
  run_exception(kNmiException, kNmiPriority);
}

void Mcu::take(int exception) {
  nvic_.acknowledge(exception);
  run_exception(exception, nvic_.priority(exception));
}

void Mcu::run_exception(int exception, int priority) {
  activity_ = true;
  const int interrupted = std::exchange(current_priority_, priority);
  ++interrupts_taken_;
  if (interrupt_hook_) {
    interrupt_hook_(exception, now_);
  }
  if (const auto handler = entry_.vectors[static_cast<size_t>(exception)]) {
    if (anchor_.set) {
      run_watched(exception, handler);
    } else {
      handler();
    }
  } else {
    halt();  // the default handler loops for ever
  }
  current_priority_ = interrupted;
}

}  // namespace sim
