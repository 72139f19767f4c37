// USART1 without its FIFO: the baud rate from BRR and the prescaler, the enable acknowledges,
// transmission through TDR and the shift register (TXE, TC, the transmit flush request),
// reception of the bytes the board puts on the line (RXNE, overrun, framing and noise errors that
// flag the byte, a peer at a different rate), the interrupt line and the DMA requests. The receive
// request reaches the DMA a few cycles after RXNE rises, while the error interrupt of a flagged
// byte rises with it: a core free to take it is in the serial handler before the transfer's
// interrupt is raised.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "emu/peripheral.h"
#include "sim/observer.h"

namespace emu {

struct UsartState {
  struct Arriving {
    uint8_t byte;
    Instant start;
    Instant end;  // middle of the stop bit: when RXNE rises
    Cycles peer_bit_time;
    bool announced;
    std::optional<sim::SerialError> error;
    bool operator==(const Arriving&) const = default;
  };
  uint32_t cr1_ = 0, cr2_ = 0, cr3_ = 0, brr_ = 0, gtpr_ = 0, rtor_ = 0, isr_ = 0xC0, rdr_ = 0,
           tdr_ = 0, presc_ = 0;
  bool tdr_full_ = false;
  Instant shift_done_at_ = kNever;
  Instant te_ack_at_ = kNever, re_ack_at_ = kNever;
  // When the receive request of the byte in RDR reaches the DMA; a deadline until then.
  Instant rx_request_at_{};
  bool rx_request_due_ = false;
  std::deque<Arriving> arriving_;
  Instant line_free_at_{};
  std::optional<sim::SerialError> injected_;
  bool operator==(const UsartState&) const = default;
};

class Usart final : public Peripheral, public ModelState<UsartState> {
 public:
  static constexpr uint32_t kBase = 0x40013800U;
  explicit Usart(Soc& soc) : Peripheral(soc, "USART1", kBase, 0x400) { reset(); }

  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value, uint32_t mask) override;
  void reset() override;
  bool clocked() const override;
  Instant deadline() const override;
  void on_deadline(Instant now) override;

  bool transmitter_enabled() const { return (cr1_ & 1U) && (cr1_ & bit(3)); }
  // From RXNE to the channel moving the byte: the DMA's arbitration and two bus accesses.
  static constexpr Cycles kDmaLatency{6};
  bool rx_request() const { return (cr3_ & bit(6)) && (isr_ & bit(5)) && now() >= rx_request_at_; }
  bool tx_request() const { return (cr3_ & bit(7)) && (isr_ & bit(7)) && transmitter_enabled(); }

  // The board side: bytes arriving on the receive pin; returns when the line is free again.
  Instant receive(uint8_t byte, Instant start, Cycles peer_bit_time);
  void inject_error(sim::SerialError error) { injected_ = error; }
  // The bits of one character at the current settings.
  int frame_bits() const;
  Cycles bit_time() const;

 private:
  void start_transmission(uint8_t byte);
  void finish_reception(const Arriving& a);
  void refresh_irq();
};

}  // namespace emu
