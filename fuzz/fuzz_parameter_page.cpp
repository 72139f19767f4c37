// Any 4 KB in the parameter area (page 63 from the first 2 KB, page 62 from the rest), then
// start-up: the station reaches its banner, takes the newest valid record as it stands and leaves
// the area alone, or without one uses and stores the defaults.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fuzz;
  if (size > sim::ParameterArea::kSize) {
    return -1;
  }
  // The area as the input gives it, in address order: page 62, then page 63.
  const size_t page = sim::Flash::kPageSize;
  std::vector<uint8_t> given(sim::ParameterArea::kSize, 0xFF);
  std::copy_n(data, std::min(size, page), given.begin() + static_cast<std::ptrdiff_t>(page));
  if (size > page) {
    std::copy(data + page, data + size, given.begin());
  }
  sim::Board& b = board();
  restart_with(b, std::span<const uint8_t>(data, size));
  // Let a write of the defaults (an erase and six double words) finish.
  b.run_for(40ms);
  const auto bytes = b.mcu().flash().bytes().subspan(sim::ParameterArea::kStart - sim::Flash::kBase,
                                                     sim::ParameterArea::kSize);

  const auto found = sim::ParameterArea::newest(given);
  const std::array<uint8_t, 40> expected = found ? found->record : test::Record{}.bytes();
  require(live_record(b) == expected, "the live record is the newest valid one or the defaults");
  require(stored_record(b) == expected, "the newest stored record is the record in use");
  require(!found || std::equal(bytes.begin(), bytes.end(), given.begin()),
          "an area with a valid record is left alone");
  require(b.watchdog_resets() == 0, "no watchdog reset");
  return 0;
}
