// DMA1 channels as the firmware uses them: a memory destination, a transfer count, normal or
// circular mode, and the transfer-complete and error flags that raise the channel's interrupt.
#pragma once

#include <array>
#include <cstdint>

#include "sim/nvic.h"
#include "sim/state_writer.h"

namespace sim {

class Dma {
 public:
  static constexpr int kChannels = 7;

  explicit Dma(Nvic& nvic) : nvic_(nvic) {}
  void reset() {
    channels_ = {};
    clocked_ = false;
    update_lines();
  }
  void set_clock(bool on) { clocked_ = on; }

  // `channel` counts from 1 as on the chip. The request line comes from the multiplexer set-up.
  void configure(int channel, uint32_t request, int item_bytes, bool circular);
  void start(int channel, void* memory, uint16_t length);
  void stop(int channel);
  bool enabled(int channel) const { return at(channel).enabled; }
  // A peripheral raises its request with one item; false if no enabled channel serves it.
  bool transfer(uint32_t request, uint32_t value);
  bool circular(int channel) const { return at(channel).circular; }

  bool transfer_complete(int channel) const { return at(channel).complete; }
  bool transfer_error(int channel) const { return at(channel).error; }
  void clear_flags(int channel) {
    at(channel).complete = false;
    at(channel).error = false;
    update_lines();
  }
  void save_state(StateWriter& out) const {
    out.put(clocked_);
    for (const Channel& c : channels_) {
      out.put(c.request);
      out.put(c.enabled);
      out.put(c.circular);
      out.put(c.interrupts);
      out.put(c.complete);
      out.put(c.error);
      out.put(c.memory);
      out.put(c.length);
      out.put(c.remaining);
      out.put(c.item_bytes);
    }
  }
  void set_interrupts(int channel, bool on) {
    at(channel).interrupts = on;
    update_lines();
  }

 private:
  struct Channel {
    uint32_t request = 0;
    bool enabled = false;
    bool circular = false;
    bool interrupts = false;
    bool complete = false;
    bool error = false;
    void* memory = nullptr;
    uint16_t length = 0;
    uint16_t remaining = 0;
    int item_bytes = 1;
  };
  Channel& at(int channel) { return channels_[static_cast<size_t>(channel - 1)]; }
  const Channel& at(int channel) const { return channels_[static_cast<size_t>(channel - 1)]; }
  bool raising(int channel) const {
    const Channel& c = at(channel);
    return c.interrupts && (c.complete || c.error);
  }
  void update_lines();

  Nvic& nvic_;
  bool clocked_ = false;
  std::array<Channel, kChannels> channels_{};
};

}  // namespace sim
