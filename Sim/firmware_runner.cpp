#include "firmware_runner.h"

#include <utility>

namespace sim {

FirmwareRunner::FirmwareRunner(std::function<void()> body)
    : thread_([this, body = std::move(body)] {
        to_firmware_.acquire();
        try {
          body();
        } catch (...) {
          failure_ = std::current_exception();
        }
        finished_ = true;
        to_harness_.release();
      }) {}

FirmwareRunner::~FirmwareRunner() {
  // The owner has made the body return (or never started it); let the thread end.
  if (!finished_) {
    to_firmware_.release();
  }
  thread_.join();
}

void FirmwareRunner::resume() {
  if (finished_) {
    return;
  }
  to_firmware_.release();
  to_harness_.acquire();
  if (failure_) {
    std::rethrow_exception(std::exchange(failure_, nullptr));
  }
}

void FirmwareRunner::yield() {
  to_harness_.release();
  to_firmware_.acquire();
}

}  // namespace sim
