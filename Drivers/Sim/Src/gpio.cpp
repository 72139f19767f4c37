/*
 * Simulates the GPIO ports. The port registers hold mode, pull and output level, while states_
 * caches the level the chip itself gives each pin. Changes made through init(), write(), toggle()
 * and reset() end in a refresh, which works out the pin with compute() and lets update() tell the
 * observer if the result differs. Levels set by the board are kept apart in inputs_. Firmware
 * calls on a port have no effect, and reads give false, until its entry in clocked_ is set.
 */
#include "sim/gpio.h"

#include <bit>

#include "stm32g0xx_hal_gpio.h"

namespace sim {
namespace {

constexpr uint32_t kModeInput = 0;
constexpr uint32_t kModeOutput = 1;
constexpr uint32_t kModeAlternate = 2;
constexpr uint32_t kPullUp = 1;
constexpr uint32_t kPullDown = 2;

}  // namespace

Gpio::Gpio(SimRegisterSpace& regs, McuObserver& observer, AlternateOutput alternate)
    : space_(regs), observer_(observer), alternate_(std::move(alternate)) {
  inputs_.fill(0xFFFF);
  for (auto& port : states_) {
    port.fill(PinState::Floating);
  }
}

GPIO_TypeDef& Gpio::regs(Port port) {
  switch (port) {
    case Port::A:
      return space_.gpioa;
    case Port::B:
      return space_.gpiob;
    case Port::C:
      return space_.gpioc;
    case Port::D:
      return space_.gpiod;
    case Port::F:
      break;
  }
  return space_.gpiof;
}

// The cast only saves a second switch: the other overload picks a reference and changes nothing.
const GPIO_TypeDef& Gpio::regs(Port port) const {
  return const_cast<Gpio*>(this)->regs(port);
}

std::optional<Port> Gpio::port_of(const GPIO_TypeDef* port) const {
  // Ports A to D lie next to each other in the register space, port F right after them.
  static constexpr Port kPorts[] = {Port::A, Port::B, Port::C, Port::D, Port::F};
  const GPIO_TypeDef* first = &space_.gpioa;
  if (port < first || port > &space_.gpiof) {
    return std::nullopt;
  }
  return kPorts[port - first];
}

// Drops all port clocks, so firmware must enable them again before init() works. Levels the board
// set in inputs_ are kept.
void Gpio::reset(Instant now) {
  clocked_.fill(false);
  for (const Port p : {Port::A, Port::B, Port::C, Port::D, Port::F}) {
    GPIO_TypeDef& r = regs(p);
    r = GPIO_TypeDef{};
    // Every pin starts in analog mode; port A keeps its debug pins PA13 and PA14.
    r.MODER = p == Port::A ? 0xEBFFFFFFU : 0xFFFFFFFFU;
    // Two bits per pin: 0x24000000 gives PA13 (bits 26 and 27) a pull-up and PA14 (bits 28 and 29)
    // a pull-down.
    r.PUPDR = p == Port::A ? 0x24000000U : 0U;
    refresh_mask(p, 0xFFFF, now);
  }
}

// Each AFR register holds eight pins of four bits: pin 10 is found in AFR[1] at shift 8.
bool Gpio::routed(PinId pin, unsigned af) const {
  const unsigned shift = 4U * (pin.number % 8U);
  return mode(pin) == kModeAlternate &&
         ((regs(pin.port).AFR[pin.number / 8U] >> shift) & 0xFU) == af;
}

uint32_t Gpio::mode(PinId pin) const {
  return (regs(pin.port).MODER >> (2U * pin.number)) & 0x3U;
}

PinState Gpio::compute(PinId pin) const {
  return compute(pin, [this, pin] { return alternate_(pin); });
}

// The alternate source is a callable so that it is asked only when the pin is in alternate mode.
// If it returns no value, no peripheral drives the pin and the pull decides, as for an input.
template <class Alternate>
PinState Gpio::compute(PinId pin, Alternate&& alternate) const {
  const GPIO_TypeDef& r = regs(pin.port);
  const uint32_t m = mode(pin);
  if (m == kModeOutput) {
    return ((r.ODR >> pin.number) & 1U) != 0 ? PinState::High : PinState::Low;
  }
  if (m == kModeAlternate) {
    if (const std::optional<bool> driven = alternate()) {
      return *driven ? PinState::High : PinState::Low;
    }
  }
  if (m != kModeInput && m != kModeAlternate) {
    return PinState::Floating;  // analog: pulls are disconnected
  }
  const uint32_t pull = (r.PUPDR >> (2U * pin.number)) & 0x3U;
  if (pull == kPullUp) {
    return PinState::High;
  }
  if (pull == kPullDown) {
    return PinState::Low;
  }
  return PinState::Floating;
}

void Gpio::refresh(PinId pin, Instant now) {
  update(pin, compute(pin), now);
}

// For callers that already know the peripheral's level: it replaces the query to alternate_, but
// still counts only if the pin is in alternate mode.
void Gpio::refresh(PinId pin, std::optional<bool> alternate, Instant now) {
  update(pin, compute(pin, [alternate] { return alternate; }), now);
}

void Gpio::update(PinId pin, PinState next, Instant now) {
  PinState& current = states_[index(pin.port)][pin.number];
  if (next != current) {
    // Stored before the observer is called, so code reached from there already finds the new
    // state.
    current = next;
    changed_[index(pin.port)][pin.number] = now;
    observer_.pin_changed(pin, next, now);
  }
}

void Gpio::refresh_mask(Port port, uint16_t mask, Instant now) {
  // Clears the lowest set bit on each round: mask 0b1010 refreshes pin 1, then pin 3. An empty
  // mask does nothing.
  for (unsigned bits = mask; bits != 0; bits &= bits - 1) {
    refresh(PinId{port, static_cast<uint8_t>(std::countr_zero(bits))}, now);
  }
}

void Gpio::init(GPIO_TypeDef* port, const GPIO_InitTypeDef& init, Instant now) {
  const auto p = port_of(port);
  if (!p || !clocked_[index(*p)]) {
    return;  // an unclocked port ignores its register writes
  }
  GPIO_TypeDef& r = regs(*p);
  for (uint32_t n = 0; n < 16; ++n) {
    if (((init.Pin >> n) & 1U) == 0) {
      continue;
    }
    // For pin 5 the two-bit fields are masked with 0xC00 and the alternate function goes to AFR[0]
    // at shift 20. Neighbouring pins keep their settings.
    const uint32_t two_bits = 0x3U << (2U * n);
    r.MODER = (r.MODER & ~two_bits) | ((init.Mode & 0x3U) << (2U * n));
    r.OTYPER = (r.OTYPER & ~(1U << n)) | (((init.Mode >> 4U) & 1U) << n);
    r.OSPEEDR = (r.OSPEEDR & ~two_bits) | ((init.Speed & 0x3U) << (2U * n));
    r.PUPDR = (r.PUPDR & ~two_bits) | ((init.Pull & 0x3U) << (2U * n));
    const uint32_t shift = 4U * (n % 8U);
    r.AFR[n / 8U] = (r.AFR[n / 8U] & ~(0xFU << shift)) | ((init.Alternate & 0xFU) << shift);
  }
  // Refreshing after the loop keeps half-configured pins from the observer. ODR is not touched, so
  // a level written before init() appears once the pin becomes an output.
  refresh_mask(*p, static_cast<uint16_t>(init.Pin), now);
}

void Gpio::write(GPIO_TypeDef* port, uint16_t mask, bool high, Instant now) {
  const auto p = port_of(port);
  if (!p || !clocked_[index(*p)]) {
    return;
  }
  GPIO_TypeDef& r = regs(*p);
  const uint32_t odr = high ? (r.ODR | mask) : (r.ODR & ~uint32_t{mask});
  if (odr != r.ODR) {
    r.ODR = odr;
    refresh_mask(*p, mask, now);
  }
}

void Gpio::toggle(GPIO_TypeDef* port, uint16_t mask, Instant now) {
  const auto p = port_of(port);
  if (!p || !clocked_[index(*p)]) {
    return;
  }
  regs(*p).ODR = regs(*p).ODR ^ mask;
  refresh_mask(*p, mask, now);
}

bool Gpio::read(GPIO_TypeDef* port, uint16_t pin) const {
  const auto p = port_of(port);
  if (!p || !clocked_[index(*p)]) {
    return false;  // an unclocked port reads as zero
  }
  // Must come before countr_zero, which gives 32 for zero, a pin that does not exist.
  if (pin == 0) {
    return false;
  }
  // The lowest pin of the mask is the one read.
  const auto n = static_cast<uint8_t>(std::countr_zero(static_cast<unsigned>(pin)));
  const PinId id{*p, n};
  // Output pins read back their own level; every other mode reads the board's level, except an
  // analog pin, whose digital input is disconnected.
  const uint32_t m = mode(id);
  if (m == kModeOutput) {
    return ((regs(*p).ODR >> n) & 1U) != 0;
  }
  if (m == 3U) {
    return false;
  }
  return input(id);
}

// Moves the change times that differ from the earlier snapshot and leaves the others, so pins that
// did not change since then keep their true time.
void Gpio::shift_changes(const ChangeTimes& before, Cycles by) {
  for (size_t port = 0; port < changed_.size(); ++port) {
    for (size_t pin = 0; pin < 16; ++pin) {
      if (changed_[port][pin] != before[port][pin]) {
        changed_[port][pin] += by;
      }
    }
  }
}

void Gpio::set_input(PinId pin, bool high, Instant now) {
  uint16_t& levels = inputs_[index(pin.port)];
  levels =
      static_cast<uint16_t>(high ? (levels | (1U << pin.number)) : (levels & ~(1U << pin.number)));
  refresh(pin, now);
}

}  // namespace sim
