// The analog-to-digital converter: voltage regulator with its start-up time, enable and ready,
// calibration, the channel selection in both modes with the CCRDY handshake, sampling time and
// conversion, end-of-conversion/sequence flags, overrun, and DMA requests.
#pragma once

#include <array>
#include <vector>

#include "emu/peripheral.h"

namespace emu {

struct AdcState {
  uint32_t isr_ = 0, ier_ = 0, cr_ = 0, cfgr1_ = 0, cfgr2_ = 0, smpr_ = 0, chselr_ = 0, dr_ = 0;
  uint32_t awd_[3] = {}, awdcr_[2] = {}, calfact_ = 0, ccr_ = 0;
  Instant regulator_ready_at_ = kNever;
  Instant ready_at_ = kNever;  // ADRDY after ADEN
  Instant calibration_done_at_ = kNever;
  Instant config_ready_at_ = kNever;  // CCRDY after a channel configuration change
  Instant conversion_done_at_ = kNever;
  std::vector<int> sequence_;
  size_t step_ = 0;
  uint16_t held_ = 0;  // the level sampled for the conversion in progress
  bool dma_done_ = false;
  bool operator==(const AdcState&) const = default;
};

class Adc final : public Peripheral, public ModelState<AdcState> {
 public:
  static constexpr uint32_t kBase = 0x40012400U;
  explicit Adc(Soc& soc) : Peripheral(soc, "ADC", kBase, 0x400) { reset(); }

  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value, uint32_t mask) override;
  void reset() override;
  bool clocked() const override;
  Instant deadline() const override;
  void on_deadline(Instant now) override;

  bool dma_request() const;
  // The DMA channel serving the converter made its last transfer (not circular).
  void dma_transfers_done();

 private:
  int64_t adc_hz() const;
  Cycles adc_clocks(int64_t half_clocks) const;  // in half ADC clock cycles
  void write_cr(uint32_t value, uint32_t mask);
  void start_configuration_handshake();
  void start_sequence();
  void next_conversion();
  void finish_conversion();
  void refresh_irq();
  bool converting() const { return step_ < sequence_.size(); }
};

}  // namespace emu
