#include "emu/usart.h"

#include <cstdlib>
#include <utility>

#include "emu/dma.h"
#include "emu/rcc.h"
#include "emu/soc.h"
#include "emu/system_control.h"

namespace emu {
namespace {

constexpr uint32_t kUe = bit(0), kRe = bit(2), kTe = bit(3), kOver8 = bit(15);
constexpr uint32_t kPe = bit(0), kFe = bit(1), kNe = bit(2), kOre = bit(3), kIdle = bit(4),
                   kRxne = bit(5), kTc = bit(6), kTxe = bit(7), kTeack = bit(21), kReack = bit(22);
constexpr int kIrq = 27;
constexpr int64_t kPrescalers[] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256, 256, 256, 256, 256};

// USART1's pads on this package, both on alternate function 1.
constexpr sim::PinId kTxPin{sim::Port::A, 9};
constexpr sim::PinId kRxPin{sim::Port::A, 10};
constexpr unsigned kUsartFunction = 1;

}  // namespace

bool Usart::clocked() const {
  return soc().rcc().enabled(Gate::Apb2, 14);
}

void Usart::reset() {
  cr1_ = cr2_ = cr3_ = brr_ = gtpr_ = rtor_ = rdr_ = tdr_ = presc_ = 0;
  isr_ = kTxe | kTc;
  tdr_full_ = false;
  shift_done_at_ = te_ack_at_ = re_ack_at_ = kNever;
  rx_request_at_ = Instant{};
  rx_request_due_ = false;
  arriving_.clear();
  injected_.reset();
  refresh_irq();
}

int Usart::frame_bits() const {
  const uint32_t m = (field(cr1_, 28, 1) << 1) | field(cr1_, 12, 1);
  const int data = m == 0 ? 8 : m == 1 ? 9 : 7;
  const uint32_t stop = field(cr2_, 12, 2);
  const int stop_bits = stop == 2 ? 2 : 1;  // 0.5 and 1.5 stop bits counted as one
  return 1 + data + stop_bits;
}

Cycles Usart::bit_time() const {
  const int64_t kernel = soc().rcc().usart1_hz() / kPrescalers[field(presc_, 0, 4)];
  int64_t divider = brr_ & 0xFFFFU;
  if (cr1_ & kOver8) {
    divider = ((brr_ & 0xFFF0U) | ((brr_ & 7U) << 1));
    divider /= 2;
  }
  return ticks_of(divider == 0 ? 1 : divider, kernel);
}

Instant Usart::deadline() const {
  Instant next =
      std::min({shift_done_at_, te_ack_at_, re_ack_at_, rx_request_due_ ? rx_request_at_ : kNever});
  for (const Arriving& a : arriving_) {
    next = std::min(next, a.announced ? a.end : a.start);
  }
  return next;
}

void Usart::on_deadline(Instant at) {
  if (te_ack_at_ <= at) {
    te_ack_at_ = kNever;
    isr_ |= kTeack;
  }
  if (re_ack_at_ <= at) {
    re_ack_at_ = kNever;
    isr_ |= kReack;
  }
  if (rx_request_due_ && rx_request_at_ <= at) {
    rx_request_due_ = false;  // the DMA is served below
  }
  if (shift_done_at_ <= at) {
    shift_done_at_ = kNever;
    if (tdr_full_) {
      tdr_full_ = false;
      start_transmission(static_cast<uint8_t>(tdr_));
    } else {
      isr_ |= kTc;
    }
  }
  while (!arriving_.empty()) {
    Arriving& a = arriving_.front();
    if (!a.announced && a.start <= at) {
      a.announced = true;
      soc().observer().serial_arriving(a.byte, a.start);
    }
    if (a.announced && a.end <= at) {
      const Arriving done = a;
      arriving_.pop_front();
      finish_reception(done);
      continue;
    }
    break;
  }
  refresh_irq();
  soc().dma().service();
}

Instant Usart::receive(uint8_t byte, Instant start, Cycles peer_bit_time) {
  if (start < line_free_at_) {
    start = line_free_at_;
  }
  // RXNE rises in the middle of the stop bit.
  const Instant end = start + peer_bit_time * 19 / 2;
  // An injected error belongs to the next byte put on the line.
  arriving_.push_back(
      {byte, start, end, peer_bit_time, false, std::exchange(injected_, std::nullopt)});
  line_free_at_ = start + peer_bit_time * 10;
  return line_free_at_;
}

void Usart::finish_reception(const Arriving& a) {
  if (!(cr1_ & kUe) || !(cr1_ & kRe) || !clocked()) {
    return;  // the receiver is off: the byte is lost
  }
  if (!soc().routed(kRxPin, kUsartFunction)) {
    return;  // the pad is not connected to the receiver: it hears nothing
  }
  uint8_t data = a.byte;
  uint32_t errors = 0;
  // A receiver set to another rate samples the wrong bits: beyond about 4 % the frame breaks.
  const int64_t own = bit_time().count();
  if (std::llabs(own - a.peer_bit_time.count()) * 100 > 4 * a.peer_bit_time.count()) {
    errors |= kFe;
    data = static_cast<uint8_t>(data ^ 0x55U);
  }
  if (a.error) {
    // The board's fault. A framing or noise error flags the byte, which reaches RDR like any
    // other; an overrun loses it.
    switch (*a.error) {
      case sim::SerialError::Framing:
        errors |= kFe;
        break;
      case sim::SerialError::Noise:
        errors |= kNe;
        break;
      case sim::SerialError::Overrun:
        // The byte before this one was still unread: this one is lost.
        isr_ |= kOre;
        return;
    }
  }
  if (isr_ & kRxne) {
    if (!(cr3_ & bit(12))) {
      isr_ |= kOre;  // the new byte is lost, RDR keeps the unread one
      return;
    }
  }
  rdr_ = data;
  isr_ |= kRxne | errors;
  rx_request_at_ = now() + kDmaLatency;
  rx_request_due_ = true;
}

void Usart::start_transmission(uint8_t byte) {
  const Cycles frame = bit_time() * frame_bits();
  if (soc().routed(kTxPin, kUsartFunction)) {
    soc().observer().serial_sent(byte, now());  // otherwise the bits never reach the pad
  }
  shift_done_at_ = now() + frame;
  isr_ &= ~kTc;
  isr_ |= kTxe;
}

void Usart::refresh_irq() {
  bool line = false;
  if ((cr1_ & bit(5)) && (isr_ & (kRxne | kOre))) {
    line = true;
  }
  if ((cr1_ & bit(7)) && (isr_ & kTxe)) {
    line = true;
  }
  if ((cr1_ & bit(6)) && (isr_ & kTc)) {
    line = true;
  }
  if ((cr1_ & bit(4)) && (isr_ & kIdle)) {
    line = true;
  }
  if ((cr1_ & bit(8)) && (isr_ & kPe)) {
    line = true;
  }
  if ((cr3_ & 1U) && (isr_ & (kFe | kNe | kOre))) {
    line = true;
  }
  soc().scs().set_irq_line(kIrq, line);
}

uint32_t Usart::read(uint32_t offset) {
  switch (offset) {
    case 0x00:
      return cr1_;
    case 0x04:
      return cr2_;
    case 0x08:
      return cr3_;
    case 0x0C:
      return brr_;
    case 0x10:
      return gtpr_;
    case 0x14:
      return rtor_;
    case 0x18:
    case 0x20:
    case 0x28:
      return offset == 0x28 ? tdr_ : 0;  // RQR and ICR are write-only
    case 0x1C:
      if (shift_done_at_ != kNever || te_ack_at_ != kNever || re_ack_at_ != kNever) {
        soc().note_activity();
      }
      return isr_;
    case 0x24:
      isr_ &= ~kRxne;
      soc().note_activity();
      refresh_irq();
      return rdr_;
    case 0x2C:
      return presc_;
    default:
      reserved(offset);
      return 0;
  }
}

void Usart::write(uint32_t offset, uint32_t value, uint32_t mask) {
  const bool enabled = cr1_ & kUe;
  switch (offset) {
    case 0x00: {
      const uint32_t next = merge(cr1_, value, mask);
      constexpr uint32_t kFrozen = bit(28) | bit(12) | kOver8 | bit(10) | bit(9) | bit(29);
      if (enabled && (next & kUe) && ((next ^ cr1_) & kFrozen)) {
        violation("CR1", "word length, oversampling, parity or FIFO changed while UE=1");
      }
      if (next & bit(29)) {
        violation("CR1", "FIFO mode is not supported by this model");
      }
      const bool te_on = (next & kUe) && (next & kTe);
      const bool re_on = (next & kUe) && (next & kRe);
      if (te_on && !(isr_ & kTeack) && te_ack_at_ == kNever) {
        te_ack_at_ = now() + ticks_of(2, soc().rcc().usart1_hz());
      } else if (!te_on) {
        isr_ &= ~kTeack;
        te_ack_at_ = kNever;
      }
      if (re_on && !(isr_ & kReack) && re_ack_at_ == kNever) {
        re_ack_at_ = now() + ticks_of(2, soc().rcc().usart1_hz());
      } else if (!re_on) {
        isr_ &= ~kReack;
        re_ack_at_ = kNever;
      }
      if (!(next & kUe) && enabled) {
        // Disabling resets the state machines and the status flags.
        isr_ = (isr_ & ~(kRxne | kOre | kFe | kNe | kPe | kIdle)) | kTxe | kTc;
        shift_done_at_ = kNever;
        tdr_full_ = false;
      }
      cr1_ = next;
      soc().refresh_pin(sim::PinId{sim::Port::A, 9});
      break;
    }
    case 0x04:
      if (enabled) {
        violation("CR2", "written while UE=1");
      }
      cr2_ = merge(cr2_, value, mask, 0xFFFFFF79U);  // bits 1, 2 and 7 are reserved
      break;
    case 0x08:
      cr3_ = merge(cr3_, value, mask, 0xFFFEFFFFU);  // bit 16 is reserved
      break;
    case 0x0C:
      if (enabled) {
        violation("BRR", "written while the USART is enabled");
      }
      if ((value & mask & 0xFFFFU) < 16) {
        violation("BRR", "below 16");
      }
      brr_ = merge(brr_, value, mask, 0xFFFFU);
      break;
    case 0x10:
      gtpr_ = merge(gtpr_, value, mask, 0xFFFFU);
      break;
    case 0x14:
      rtor_ = merge(rtor_, value, mask);
      break;
    case 0x18:
      if (value & mask & bit(3)) {
        isr_ &= ~kRxne;  // RXFRQ: drop the received byte
      }
      if (value & mask & bit(4)) {
        // TXFRQ, the FIFO off: TXE is set and a byte waiting in TDR is discarded; the one in the
        // shift register goes on.
        tdr_full_ = false;
        isr_ |= kTxe;
      }
      break;
    case 0x1C:
      violation("ISR", "write to a read-only register");
      return;
    case 0x20: {
      const uint32_t clear = value & mask;
      isr_ &= ~(clear & (kPe | kFe | kNe | kOre | kIdle | kTc));
      break;
    }
    case 0x24:
      violation("RDR", "write to a read-only register");
      return;
    case 0x28:
      if (!transmitter_enabled()) {
        violation("TDR", "written while the transmitter is off");
        break;
      }
      if (!(isr_ & kTxe)) {
        violation("TDR", "written while TXE=0: the previous byte is overwritten");
      }
      tdr_ = value & mask & 0x1FFU;
      if (shift_done_at_ == kNever) {
        start_transmission(static_cast<uint8_t>(tdr_));
      } else {
        tdr_full_ = true;
        isr_ &= ~kTxe;
      }
      break;
    case 0x2C:
      if (enabled) {
        violation("PRESC", "written while the USART is enabled");
      }
      presc_ = merge(presc_, value, mask, 0xFU);
      break;
    default:
      reserved(offset);
      return;
  }
  refresh_irq();
  soc().dma().service();
}

}  // namespace emu
