#include "emu/iwdg.h"

#include <algorithm>
#include <cmath>

#include "emu/rcc.h"
#include "emu/soc.h"
#include "emu/system_control.h"

namespace emu {
namespace {

// A register update crosses into the LSI domain: it takes effect some LSI clocks later.
constexpr double kUpdateLsiClocks = 5;

}  // namespace

void Iwdg::reset() {
  running_ = false;
  unlocked_ = false;
  pr_ = pr_active_ = 0;
  rlr_ = rlr_active_ = 0xFFF;
  winr_ = winr_active_ = 0xFFF;
  pr_update_at_ = rlr_update_at_ = winr_update_at_ = kNever;
  expires_at_ = kNever;
}

Cycles Iwdg::lsi_cycles(double lsi_clocks) const {
  return Cycles{static_cast<int64_t>(
      std::llround(lsi_clocks * static_cast<double>(sim::kCoreHz) / soc().settings().lsi_hz))};
}

Cycles Iwdg::timeout() const {
  const uint32_t divider = 4U << std::min(pr_active_, 6U);
  return lsi_cycles(static_cast<double>(divider) * (rlr_active_ + 1));
}

void Iwdg::reload() {
  reloaded_at_ = now();
  // The counter starts once the LSI runs.
  expires_at_ = std::max(now(), now()) + timeout();
}

Instant Iwdg::deadline() const {
  return std::min({expires_at_, pr_update_at_, rlr_update_at_, winr_update_at_});
}

void Iwdg::on_deadline(Instant at) {
  if (pr_update_at_ <= at) {
    pr_update_at_ = kNever;
    pr_active_ = pr_;
  }
  if (rlr_update_at_ <= at) {
    rlr_update_at_ = kNever;
    rlr_active_ = rlr_;
  }
  if (winr_update_at_ <= at) {
    winr_update_at_ = kNever;
    winr_active_ = winr_;
    reload();  // a new window value also reloads the counter
  }
  if (expires_at_ <= at) {
    expires_at_ = kNever;
    if (running_) {
      soc().watchdog_reset();
    }
  }
}

uint32_t Iwdg::read(uint32_t offset) {
  switch (offset) {
    case 0x00:
      return 0;
    case 0x04:
      return pr_;
    case 0x08:
      return rlr_;
    case 0x0C: {
      const uint32_t sr = (pr_update_at_ != kNever ? bit(0) : 0U) |
                          (rlr_update_at_ != kNever ? bit(1) : 0U) |
                          (winr_update_at_ != kNever ? bit(2) : 0U);
      if (sr != 0) {
        soc().note_activity();
      }
      return sr;
    }
    case 0x10:
      return winr_;
    default:
      reserved(offset);
      return 0;
  }
}

void Iwdg::write(uint32_t offset, uint32_t value, uint32_t mask) {
  const uint32_t v = value & mask;
  const Instant update_at = now() + lsi_cycles(kUpdateLsiClocks);
  switch (offset) {
    case 0x00: {
      const uint32_t key = v & 0xFFFFU;
      unlocked_ = key == 0x5555;
      if (key == 0xCCCC) {
        if (!running_) {
          running_ = true;
          soc().rcc().force_lsi_on();
          reload();
        }
      } else if (key == 0xAAAA) {
        if (running_ && soc().refresh_stalled() && !soc().scs().in_handler()) {
          return;  // the main loop is held up: its refresh never comes
        }
        if (running_) {
          // Inside the window only: a refresh while the counter is above the window resets.
          if (winr_active_ < rlr_active_) {
            const Cycles tick = lsi_cycles(4.0 * (1U << std::min(pr_active_, 6U)));
            const int64_t elapsed = (now() - reloaded_at_) / tick;
            const int64_t counter = static_cast<int64_t>(rlr_active_) - elapsed;
            if (counter > static_cast<int64_t>(winr_active_)) {
              violation("KR", "refresh outside the window");
              soc().watchdog_reset();
              return;
            }
          }
          soc().main_loop_pass_boundary();
          reload();
        }
      }
      return;
    }
    case 0x04:
      if (!unlocked_) {
        violation("PR", "written without the 0x5555 key");
        return;
      }
      pr_ = v & 7U;
      pr_update_at_ = update_at;
      return;
    case 0x08:
      if (!unlocked_) {
        violation("RLR", "written without the 0x5555 key");
        return;
      }
      rlr_ = v & 0xFFFU;
      rlr_update_at_ = update_at;
      return;
    case 0x0C:
      violation("SR", "write to a read-only register");
      return;
    case 0x10:
      if (!unlocked_) {
        violation("WINR", "written without the 0x5555 key");
        return;
      }
      winr_ = v & 0xFFFU;
      winr_update_at_ = update_at;
      return;
    default:
      reserved(offset);
  }
}

}  // namespace emu
