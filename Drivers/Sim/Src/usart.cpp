#include "sim/usart.h"

#include <algorithm>

namespace sim {

void Usart::reset() {
  clocked_ = false;
  enabled_ = false;
  transmit_ = false;
  receive_ = false;
  dma_reception_ = false;
  error_interrupt_ = false;
  bit_time_ = Cycles{5000};
  flags_ = 0;
  data_ = 0;
  injected_.reset();
  dma_request_at_ = kNever;
  transmit_flushed_ = false;
  update_next_event();
  // Bytes already on the wire keep coming: the peer does not see the reset.
  update_line();
}

void Usart::configure(Cycles bit_time, bool transmit, bool receive) {
  if (!clocked_) {
    return;
  }
  enabled_ = bit_time > Cycles{0};
  bit_time_ = bit_time;
  transmit_ = transmit;
  receive_ = receive;
}

Instant Usart::arrive(uint8_t byte, Instant start, Cycles peer_bit_time) {
  const Instant begin = std::max(start, line_free_);
  std::optional<SerialError> error = injected_;
  injected_.reset();
  // The receiver samples the stop bit in its middle: a rate that differs by more than half a
  // bit over the frame misses it.
  const auto drift = (bit_time_ - peer_bit_time) * 19 / 2;
  if (!error && (drift > peer_bit_time / 2 || -drift > peer_bit_time / 2)) {
    error = SerialError::Framing;
  }
  incoming_.push_back(Incoming{byte, begin + peer_bit_time * 19 / 2, error});
  update_next_event();
  line_free_ = begin + peer_bit_time * 10;
  return line_free_;
}

void Usart::set_dma_reception(bool on) {
  dma_reception_ = on;
  // A byte already waiting in the data register is taken at once.
  if (on && (flags_ & kUsartRxne) != 0 && dma_.transfer(kRxDmaRequest, data_)) {
    flags_ &= ~kUsartRxne;
  }
  update_line();
}

void Usart::receive(const Incoming& incoming) {
  if (!enabled_ || !receive_ || !clocked_ || (receive_routed_ && !receive_routed_())) {
    return;  // the receiver is off or the pad is not connected to it: the byte is lost
  }
  if (incoming.error == SerialError::Overrun || (flags_ & kUsartRxne) != 0) {
    flags_ |= kUsartOre;  // this byte is lost (the one before it, if still unread, stays)
    update_line();
    return;
  }
  data_ = incoming.byte;
  flags_ |= kUsartRxne;
  if (incoming.error == SerialError::Framing) {
    flags_ |= kUsartFe;
  } else if (incoming.error == SerialError::Noise) {
    flags_ |= kUsartNe;
  }
  if (dma_reception_) {
    dma_request_at_ = incoming.complete + kDmaLatency;
  }
  update_line();
}

void Usart::request_dma() {
  dma_request_at_ = kNever;
  if (dma_reception_ && (flags_ & kUsartRxne) != 0 && dma_.transfer(kRxDmaRequest, data_)) {
    flags_ &= ~kUsartRxne;
  }
  update_line();
}

void Usart::advance(Instant now) {
  for (;;) {
    const Instant byte_at = incoming_.empty() ? kNever : incoming_.front().complete;
    if (dma_request_at_ <= now && dma_request_at_ <= byte_at) {
      request_dma();
    } else if (byte_at <= now) {
      const Incoming incoming = incoming_.front();
      incoming_.pop_front();
      receive(incoming);
    } else {
      break;
    }
  }
  update_next_event();
}

void Usart::update_next_event() {
  next_event_ = std::min(incoming_.empty() ? kNever : incoming_.front().complete, dma_request_at_);
}

void Usart::update_line() {
  regs_.ISR = flags_;
  nvic_.set_line(USART1_IRQn, error_interrupt_ && (flags_ & kUsartErrors) != 0);
}

}  // namespace sim
