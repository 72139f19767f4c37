// Any 2 KB in the parameter page, then start-up: the station reaches its banner, takes a record
// that carries the mark as it stands, and replaces any other with the defaults, in memory and in
// the page.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fuzz;
  if (size > sim::Flash::kPageSize) {
    return -1;
  }
  sim::Board& b = board();
  const std::span<const uint8_t> input(data, size);
  restart_with(b, input);
  // Let a replacement write (an erase and five double words) finish.
  b.run_for(40ms);

  std::array<uint8_t, sim::Flash::kPageSize> page{};
  page.fill(0xFF);
  std::copy(input.begin(), input.end(), page.begin());
  const bool marked = page[38] == 0x66 && page[39] == 0xAA;
  std::array<uint8_t, 40> expected = test::Record{}.bytes();
  if (marked) {
    std::copy_n(page.begin(), expected.size(), expected.begin());
  }
  require(live_record(b) == expected, "the live record is the marked page's or the defaults");
  require(stored_record(b) == expected, "the page holds the record in use");
  require(b.watchdog_resets() == 0, "no watchdog reset");
  return 0;
}
