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
  next_event_ = incoming_.front().complete;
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
  if (!enabled_ || !receive_) {
    return;
  }
  if (incoming.error) {
    switch (*incoming.error) {
      case SerialError::Framing:
        flags_ |= kUsartFe;
        break;
      case SerialError::Noise:
        flags_ |= kUsartNe;
        break;
      case SerialError::Overrun:
        flags_ |= kUsartOre;
        break;
    }
    update_line();
    return;
  }
  if (dma_reception_ && dma_.transfer(kRxDmaRequest, incoming.byte)) {
    return;
  }
  if ((flags_ & kUsartRxne) != 0) {
    flags_ |= kUsartOre;  // the previous byte was never read
  } else {
    data_ = incoming.byte;
    flags_ |= kUsartRxne;
  }
  update_line();
}

void Usart::advance(Instant now) {
  while (!incoming_.empty() && incoming_.front().complete <= now) {
    const Incoming incoming = incoming_.front();
    incoming_.pop_front();
    next_event_ = incoming_.empty() ? kNever : incoming_.front().complete;
    receive(incoming);
  }
}

void Usart::update_line() {
  nvic_.set_line(USART1_IRQn, error_interrupt_ && (flags_ & kUsartErrors) != 0);
}

}  // namespace sim
