/*
 * Moves data between peripherals and memory for seven DMA channels, with the multiplexer that
 * assigns a request to each. Transfers take no time of their own here: a call to service() moves
 * elements through transfer() until no enabled channel has a request left or its loop bound is
 * reached. A channel keeps the programmed count and addresses apart from the working ones, which
 * are loaded on enabling and on each circular wrap. Flags collect in ISR and reach the interrupt
 * lines through refresh_irq().
 */
#include "emu/dma.h"

#include "emu/adc.h"
#include "emu/rcc.h"
#include "emu/soc.h"
#include "emu/system_control.h"

namespace emu {
namespace {

constexpr uint32_t kEn = bit(0), kTcie = bit(1), kHtie = bit(2), kTeie = bit(3), kDir = bit(4),
                   kCirc = bit(5), kPinc = bit(6), kMinc = bit(7), kMem2Mem = bit(14);
constexpr int kIrqChannel1 = 9, kIrqChannel2To3 = 10, kIrqChannel4To7 = 11;

unsigned size_of(uint32_t code) {
  return code == 0 ? 1U : code == 1 ? 2U : 4U;
}

}  // namespace

bool Dma::clocked() const {
  return soc().rcc().enabled(Gate::Ahb, 0);
}
bool DmaMux::clocked() const {
  return soc().rcc().enabled(Gate::Ahb, 0);
}

void Dma::reset() {
  channels_ = {};
  isr_ = 0;
  refresh_irq();
}

void Dma::refresh_irq() {
  // An interrupt line per group: the flags of the channel whose enables are set.
  bool lines[3] = {};
  for (unsigned n = 0; n < 7; ++n) {
    // Each channel has four flag bits, and TC, HT and TE sit at the same positions as their
    // enables in CCR, so one AND matches them. For the third channel (n = 2) TC is bit 9, which
    // the shift by 8 brings to bit 1, the place of TCIE.
    const uint32_t flags = (isr_ >> (4 * n)) & 0xEU;  // TC, HT, TE
    const uint32_t enables = channels_[n].ccr & (kTcie | kHtie | kTeie);
    if (flags & enables) {
      lines[n == 0 ? 0 : n < 3 ? 1 : 2] = true;
    }
  }
  soc().scs().set_irq_line(kIrqChannel1, lines[0]);
  soc().scs().set_irq_line(kIrqChannel2To3, lines[1]);
  soc().scs().set_irq_line(kIrqChannel4To7, lines[2]);
}

void Dma::service() {
  // A transfer's own bus access can lead a peripheral to call service() again; serving_ turns that
  // inner call away, and the loop already running picks up the request.
  if (serving_ || !mux_ || !source_ || !clocked()) {
    return;
  }
  serving_ = true;
  // Lowest channel first at equal priority; a transfer usually lowers its request line.
  for (int guard = 0; guard < 64; ++guard) {
    bool any = false;
    for (unsigned n = 0; n < 7; ++n) {
      const Channel& c = channels_[n];
      if ((c.ccr & kEn) && c.count > 0 && !(c.ccr & kMem2Mem) && source_(mux_->request_of(n))) {
        transfer(n);
        any = true;
        // The scan starts over after each transfer, so a lower channel whose request has risen
        // meanwhile goes first.
        break;
      }
    }
    if (!any) {
      break;
    }
  }
  serving_ = false;
}

// Moves one element, read at the width of the source and written at the width of the destination.
// Needs a count above zero, which service() checks.
void Dma::transfer(unsigned n) {
  Channel& c = channels_[n];
  const unsigned psize = size_of(field(c.ccr, 8, 2));
  const unsigned msize = size_of(field(c.ccr, 10, 2));
  const bool to_peripheral = c.ccr & kDir;
  uint32_t value = 0;
  bool ok = to_peripheral ? soc().bus_read(c.memory_address, msize, value)
                          : soc().bus_read(c.peripheral_address, psize, value);
  if (ok) {
    ok = to_peripheral ? soc().bus_write(c.peripheral_address, psize, value)
                       : soc().bus_write(c.memory_address, msize, value);
  }
  if (!ok) {
    // A bus error disables the channel and raises the transfer-error flag.
    c.ccr &= ~kEn;
    // The count and addresses stay at the element that failed; enabling the channel again starts
    // from the programmed values.
    isr_ |= (bit(3) | bit(0)) << (4 * n);
    refresh_irq();
    return;
  }
  if (c.ccr & kPinc) {
    c.peripheral_address += psize;
  }
  if (c.ccr & kMinc) {
    c.memory_address += msize;
  }
  --c.count;
  // With a programmed count of 5 the half flag rises when 2 are left, after three transfers. With
  // a count of 1 the half is 0, so both flags rise on the only transfer.
  if (c.count == c.cndtr / 2) {
    isr_ |= (bit(2) | bit(0)) << (4 * n);
  }
  if (c.count == 0) {
    isr_ |= (bit(1) | bit(0)) << (4 * n);
    if (c.ccr & kCirc) {
      // Without CIRC the count stays at 0 and service() passes the channel over, though EN is
      // still set, until it is disabled and enabled again.
      c.count = c.cndtr;
      c.peripheral_address = c.cpar;
      c.memory_address = c.cmar;
    } else if (mux_->request_of(n) == kRequestAdc1) {
      soc().adc().dma_transfers_done();
    }
  }
  refresh_irq();
}

uint32_t Dma::read(uint32_t offset) {
  if (offset == 0x00) {
    return isr_;
  }
  if (offset == 0x04) {
    return 0;  // IFCR is write-only
  }
  if (offset >= 0x08 && offset < 0x08 + 7 * 0x14) {
    // The channels lie 0x14 apart: offset 0x30 is 0x28 past the first one, hence index 2 and its
    // CCR.
    const Channel& c = channels_[(offset - 0x08) / 0x14];
    switch ((offset - 0x08) % 0x14) {
      case 0x00:
        return c.ccr;
      case 0x04:
        // The live count, so software sees what is left, while the addresses below read back as
        // programmed.
        return c.count;
      case 0x08:
        return c.cpar;
      case 0x0C:
        return c.cmar;
      default:
        break;
    }
  }
  reserved(offset);
  return 0;
}

void Dma::write(uint32_t offset, uint32_t value, uint32_t mask) {
  if (offset == 0x00) {
    violation("ISR", "write to a read-only register");
    return;
  }
  if (offset == 0x04) {
    uint32_t clear = value & mask & 0x0FFFFFFFU;
    for (unsigned n = 0; n < 7; ++n) {
      if (clear & bit(4 * n)) {
        // Writing 0x10, for example, widens to 0xF0 and clears the second channel's four flags.
        clear |= 0xFU << (4 * n);  // CGIF clears all flags of the channel
      }
    }
    isr_ &= ~clear;
    refresh_irq();
    return;
  }
  if (offset >= 0x08 && offset < 0x08 + 7 * 0x14) {
    const unsigned n = (offset - 0x08) / 0x14;
    Channel& c = channels_[n];
    const bool enabled = c.ccr & kEn;
    switch ((offset - 0x08) % 0x14) {
      case 0x00: {
        const uint32_t next = merge(c.ccr, value, mask, 0x7FFFU);
        // Reported, yet the new configuration is still stored.
        if (enabled && (next & kEn) && ((next ^ c.ccr) & ~kEn)) {
          violation("CCR" + std::to_string(n + 1),
                    "configuration changed while the channel is enabled");
        }
        // Only the step from disabled to enabled reloads; a CCR write that keeps EN set leaves a
        // running transfer where it is.
        const bool enabling = !enabled && (next & kEn);
        c.ccr = next;
        if (enabling) {
          // Enabling loads the count and the addresses.
          c.count = c.cndtr;
          c.peripheral_address = c.cpar;
          c.memory_address = c.cmar;
        }
        refresh_irq();
        if (enabling) {
          // A request may already be waiting. The count and addresses must be loaded before this,
          // since service() can transfer at once.
          service();
        }
        return;
      }
      case 0x04:
        if (enabled) {
          violation("CNDTR" + std::to_string(n + 1), "written while the channel is enabled");
          return;
        }
        c.cndtr = value & mask & 0xFFFFU;
        c.count = c.cndtr;
        return;
      case 0x08:
        if (enabled) {
          violation("CPAR" + std::to_string(n + 1), "written while the channel is enabled");
          return;
        }
        c.cpar = merge(c.cpar, value, mask);
        return;
      case 0x0C:
        if (enabled) {
          violation("CMAR" + std::to_string(n + 1), "written while the channel is enabled");
          return;
        }
        c.cmar = merge(c.cmar, value, mask);
        return;
      default:
        break;
    }
  }
  reserved(offset);
}

uint32_t DmaMux::read(uint32_t offset) {
  if (offset < 7 * 4) {
    return cxcr_[offset / 4];
  }
  if (offset == 0x80) {
    return 0;  // no synchronisation overruns
  }
  if (offset >= 0x100 && offset < 0x110) {
    return rgcr_[(offset - 0x100) / 4];
  }
  if (offset == 0x140) {
    return 0;
  }
  reserved(offset);
  return 0;
}

void DmaMux::write(uint32_t offset, uint32_t value, uint32_t mask) {
  if (offset < 7 * 4) {
    const uint32_t next = merge(cxcr_[offset / 4], value, mask, 0x1FFF033FU);
    if (next & bit(16)) {
      violation("C" + std::to_string(offset / 4) + "CR",
                "synchronisation is not wired on this board");
    }
    cxcr_[offset / 4] = next;
    // The new routing may connect a channel to a request that is already up.
    dma_.service();
    return;
  }
  if (offset >= 0x100 && offset < 0x110) {
    uint32_t& generator = rgcr_[(offset - 0x100) / 4];
    generator = merge(generator, value, mask, 0x00FF011FU);
    if (generator & bit(16)) {
      violation("RG" + std::to_string((offset - 0x100) / 4) + "CR",
                "request generators are not wired on this board");
    }
    return;
  }
  if (offset == 0x84 || offset == 0x144) {
    return;
  }
  reserved(offset);
}

}  // namespace emu
