// USART1: bytes arriving from the board one character time apart, the receive data register with
// the flags a byte lands with (a framing or noise error flags the byte, an overrun loses it), the
// receive channel's request a few cycles after a byte lands, the error flags that raise the
// interrupt, the transmit flush request, and the bit time its settings give. The status register
// seen by the firmware follows the flags.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "sim/clock.h"
#include "sim/dma.h"
#include "sim/nvic.h"
#include "sim/observer.h"
#include "sim/state_writer.h"

namespace sim {

inline constexpr uint32_t kUsartPe = 1U << 0;
inline constexpr uint32_t kUsartFe = 1U << 1;
inline constexpr uint32_t kUsartNe = 1U << 2;
inline constexpr uint32_t kUsartOre = 1U << 3;
inline constexpr uint32_t kUsartRxne = 1U << 5;
inline constexpr uint32_t kUsartErrors = kUsartPe | kUsartFe | kUsartNe | kUsartOre;

class Usart {
 public:
  static constexpr uint32_t kRxDmaRequest = 50;
  // From a byte landing in the data register to the receive channel moving it (arbitration and
  // two bus accesses). A flagged byte's error interrupt rises as it lands, so a core free to take
  // it enters the serial handler before the transfer's interrupt is raised; a core that cannot
  // (stalled by the flash) finds both pending, and the transfer's comes first.
  static constexpr Cycles kDmaLatency{6};

  Usart(Nvic& nvic, Dma& dma, USART_TypeDef& regs) : nvic_(nvic), dma_(dma), regs_(regs) {}
  void reset();
  void set_clock(bool on) { clocked_ = on; }
  // Whether the receive pad is connected to the receiver (its pin's alternate function).
  void set_receive_route(std::function<bool()> routed) { receive_routed_ = std::move(routed); }

  // Enables the port with a bit time taken from its divisor and kernel clock.
  void configure(Cycles bit_time, bool transmit, bool receive);
  // Its kernel clock moves from `old_hz` to `new_hz`: the same divisor gives another bit time.
  void rescale_clock(int64_t old_hz, int64_t new_hz) { bit_time_ = bit_time_ * old_hz / new_hz; }
  bool transmitting_enabled() const { return enabled_ && transmit_; }
  Cycles bit_time() const { return bit_time_; }
  Cycles character_time() const { return bit_time_ * 10; }

  // The board's side: a byte whose start bit begins at `start`, sent at `peer_bit_time`.
  // Returns the instant the line is free for the next byte.
  Instant arrive(uint8_t byte, Instant start, Cycles peer_bit_time);
  // The next byte to arrive meets this reception error: a framing or noise error flags it, an
  // overrun loses it.
  void inject_error(SerialError error) { injected_ = error; }
  Instant line_free() const { return line_free_; }

  // Reception by DMA, as the driver starts and ends it.
  void set_dma_reception(bool on);
  bool dma_reception() const { return dma_reception_; }
  void set_error_interrupt(bool on) {
    error_interrupt_ = on;
    update_line();
  }
  uint32_t flags() const { return flags_; }
  void clear_flags(uint32_t mask) {
    flags_ &= ~mask;
    update_line();
  }
  // Request register: drop the received byte.
  void flush_receive() { clear_flags(kUsartRxne); }
  // Request register, transmit side: with the FIFO off it empties the data register, so a byte
  // waiting there to follow the one on the line is lost. The blocking transmission asks.
  void flush_transmit() { transmit_flushed_ = true; }
  bool take_transmit_flush() { return std::exchange(transmit_flushed_, false); }

  // Kept up to date as bytes come and go: asked at every event.
  Instant next_event() const { return next_event_; }
  // Nothing on its way in, no transfer to come and no error waiting for the next byte.
  bool quiet() const { return incoming_.empty() && dma_request_at_ == kNever && !injected_; }
  // For the steady-state skip, while quiet: the port's settings and flags.
  void save_state(StateWriter& out) const {
    out.put(clocked_);
    out.put(enabled_);
    out.put(transmit_);
    out.put(receive_);
    out.put(dma_reception_);
    out.put(error_interrupt_);
    out.put(bit_time_);
    out.put(flags_);
    out.put(data_);
    out.put(line_free_ > out.now() ? line_free_ : out.now());
  }
  void advance(Instant now);

 private:
  struct Incoming {
    uint8_t byte;
    Instant complete;
    std::optional<SerialError> error;
  };
  void receive(const Incoming& incoming);
  void request_dma();
  void update_next_event();
  void update_line();

  Nvic& nvic_;
  Dma& dma_;
  USART_TypeDef& regs_;
  bool clocked_ = false;
  std::function<bool()> receive_routed_;
  bool enabled_ = false;
  bool transmit_ = false;
  bool receive_ = false;
  bool dma_reception_ = false;
  bool error_interrupt_ = false;
  Cycles bit_time_{5000};
  uint32_t flags_ = 0;
  uint8_t data_ = 0;
  std::optional<SerialError> injected_;
  std::deque<Incoming> incoming_;
  Instant next_event_ = kNever;  // when the first byte on its way in completes
  Instant dma_request_at_ = kNever;
  bool transmit_flushed_ = false;
  Instant line_free_{};
};

}  // namespace sim
