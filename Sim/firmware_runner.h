// Runs the firmware on a thread of its own, in strict alternation with the harness: exactly one of
// the two runs at any time, so the simulation stays deterministic and needs no locks.
#pragma once

#include <exception>
#include <functional>
#include <semaphore>
#include <thread>

namespace sim {

class FirmwareRunner {
 public:
  // `body` runs on the firmware thread from the first resume() until it returns.
  explicit FirmwareRunner(std::function<void()> body);
  ~FirmwareRunner();
  FirmwareRunner(const FirmwareRunner&) = delete;
  FirmwareRunner& operator=(const FirmwareRunner&) = delete;

  // Harness side: lets the firmware run until it yields (or its body ends). Rethrows what the
  // body threw, other than at a reset.
  void resume();
  bool finished() const { return finished_; }
  // Firmware side: hands control back and waits to be resumed.
  void yield();

 private:
  std::binary_semaphore to_firmware_{0};
  std::binary_semaphore to_harness_{0};
  std::exception_ptr failure_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace sim
