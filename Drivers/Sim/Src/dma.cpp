/*
 * Moves one item per peripheral request into memory and raises the channels' interrupts.
 * Configuring wipes a channel, so it has to come before starting; from then on transfer() serves
 * the channel until its count runs out or it is stopped. Every change to a channel ends in
 * update_lines(), which keeps the interrupt lines in step with the channel flags.
 */
#include "sim/dma.h"

#include <algorithm>

namespace sim {

void Dma::configure(int channel, uint32_t request, int item_bytes, bool circular) {
  if (!clocked_) {
    return;  // an unclocked controller ignores its register writes
  }
  Channel& c = at(channel);
  c = Channel{};
  c.request = request;
  c.item_bytes = item_bytes;
  c.circular = circular;
  update_lines();
}

void Dma::start(int channel, void* memory, uint16_t length) {
  Channel& c = at(channel);
  if (!clocked_ || length == 0) {
    return;
  }
  c.enabled = true;
  c.interrupts = true;
  c.complete = false;
  c.error = false;
  c.memory = memory;
  c.length = length;
  c.remaining = length;
  update_lines();
}

void Dma::stop(int channel) {
  Channel& c = at(channel);
  c.enabled = false;
  c.interrupts = false;
  update_lines();
}

bool Dma::transfer(uint32_t request, uint32_t value) {
  auto served = std::find_if(channels_.begin(), channels_.end(), [&](const Channel& c) {
    // A finished one-shot channel stays enabled with nothing remaining, so the count is tested as
    // well. The first match in channel order is served.
    return c.enabled && c.request == request && c.remaining > 0;
  });
  if (served == channels_.end()) {
    return false;
  }
  Channel& c = *served;
  // The items already moved give the offset: length 8, 5 remaining and 2-byte items put this one
  // at byte 6.
  auto* destination =
      static_cast<unsigned char*>(c.memory) +
      static_cast<size_t>(c.length - c.remaining) * static_cast<size_t>(c.item_bytes);
  // The destination is firmware memory that the firmware may read at any time: store the item
  // as the bus would, in one piece of the item's width.
  switch (c.item_bytes) {
    case 1:
      *static_cast<volatile uint8_t*>(static_cast<void*>(destination)) =
          static_cast<uint8_t>(value);
      break;
    case 2:
      *static_cast<volatile uint16_t*>(static_cast<void*>(destination)) =
          static_cast<uint16_t>(value);
      break;
    default:
      *static_cast<volatile uint32_t*>(static_cast<void*>(destination)) = value;
      break;
  }
  if (--c.remaining == 0) {
    c.complete = true;
    if (c.circular) {
      // The next item goes back to the start of the buffer, while the complete flag stays set.
      c.remaining = c.length;
    }
  }
  update_lines();
  return true;
}

void Dma::update_lines() {
  nvic_.set_line(DMA1_Channel1_IRQn, raising(1));
  // Channels 2 and 3 share one interrupt, so its line drops only when neither is raising.
  nvic_.set_line(DMA1_Channel2_3_IRQn, raising(2) || raising(3));
}

}  // namespace sim
