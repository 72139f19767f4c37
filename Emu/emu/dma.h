// DMA1 (seven channels) with the DMAMUX in front of it: a peripheral's request line reaches DMA
// channel n through DMAMUX channel n-1 when that channel's DMAREQ_ID names it. Transfers take no
// time here; counts, address increments, circular mode and the half/complete flags are modelled.
#pragma once

#include <array>
#include <functional>

#include "emu/peripheral.h"

namespace emu {

inline constexpr uint32_t kRequestAdc1 = 5;
inline constexpr uint32_t kRequestUsart1Rx = 50;
inline constexpr uint32_t kRequestUsart1Tx = 51;

class DmaMux;

struct DmaState {
  struct Channel {
    uint32_t ccr = 0, cndtr = 0, cpar = 0, cmar = 0;
    uint32_t count = 0;  // items left
    uint32_t peripheral_address = 0, memory_address = 0;
    bool operator==(const Channel&) const = default;
  };
  std::array<Channel, 7> channels_{};
  uint32_t isr_ = 0;
  bool serving_ = false;
  bool operator==(const DmaState&) const = default;
};

class Dma final : public Peripheral, public ModelState<DmaState> {
 public:
  static constexpr uint32_t kBase = 0x40020000U;
  explicit Dma(Soc& soc) : Peripheral(soc, "DMA1", kBase, 0x400) { reset(); }

  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value, uint32_t mask) override;
  void reset() override;
  bool clocked() const override;

  // Whether a request line is high now (asked of the peripherals).
  void set_request_source(std::function<bool(uint32_t)> source) { source_ = std::move(source); }
  // A request line may have risen: serves every channel routed to a high line.
  void service();
  void set_mux(DmaMux* mux) { mux_ = mux; }

 private:
  void transfer(unsigned n);
  void refresh_irq();

  std::function<bool(uint32_t)> source_;
  DmaMux* mux_ = nullptr;
};

struct DmaMuxState {
  std::array<uint32_t, 7> cxcr_{};
  std::array<uint32_t, 4> rgcr_{};  // request generators: kept, not wired
  bool operator==(const DmaMuxState&) const = default;
};

class DmaMux final : public Peripheral, public ModelState<DmaMuxState> {
 public:
  static constexpr uint32_t kBase = 0x40020800U;
  DmaMux(Soc& soc, Dma& dma) : Peripheral(soc, "DMAMUX", kBase, 0x400), dma_(dma) { reset(); }
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value, uint32_t mask) override;
  void reset() override {
    cxcr_ = {};
    rgcr_ = {};
  }
  bool clocked() const override;
  uint32_t request_of(unsigned dma_channel) const { return field(cxcr_[dma_channel], 0, 6); }

 private:
  Dma& dma_;
};

}  // namespace emu
