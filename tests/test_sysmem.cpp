// The C library's memory source, run on the host against a RAM layout of the test's own: the
// heap grows from the end of the zero-initialised data up to the stack reserve below the top of
// RAM, and a refused request reports ENOMEM and leaves the heap end where it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>

extern "C" void* _sbrk(ptrdiff_t incr);

// The linker script's symbols: 4 KB from the heap start (renamed for this build, since the
// host's linker defines `_end` itself) to the top of RAM, and the 1 KB stack reserve as an
// absolute symbol, whose address is its value.
asm(R"(
  .pushsection .bss.test_ram, "aw", @nobits
  .balign 8
  .globl test_heap_start
test_heap_start:
  .skip 4096
  .globl _estack
_estack:
  .popsection
  .globl _Min_Stack_Size
  .set _Min_Stack_Size, 1024
)");
extern "C" uint8_t test_heap_start;

namespace {

constexpr ptrdiff_t kRam = 4096;
constexpr ptrdiff_t kLimit = kRam - 1024;  // highest heap end: the stack reserve below the top

ptrdiff_t offset(void* address) {
  return reinterpret_cast<uint8_t*>(address) - &test_heap_start;
}

struct Step {
  ptrdiff_t increment;
  std::optional<ptrdiff_t> returned;  // offset of the old end, or none for a refusal
  ptrdiff_t end_after;
};

// One life of the heap, in order: the module keeps its end between calls.
TEST(Sbrk, GrowsToTheStackReserveAndRefusesWhatWouldCrossIt) {
  const Step steps[] = {
      {0, 0, 0},                            // the first request finds the heap empty at its start
      {100, 0, 100},                        // grows, returning the old end
      {kLimit - 100, 100, kLimit},          // up to the line itself
      {1, std::nullopt, kLimit},            // one byte across it
      {PTRDIFF_MAX, std::nullopt, kLimit},  // a request that would wrap the address
      {0, kLimit, kLimit},
      {-(kLimit + 1), std::nullopt, kLimit},  // shrinking below the heap's start
      {-(kLimit - 8), kLimit, 8},             // shrinking back
      {kRam, std::nullopt, 8},                // the whole RAM
      {-8, 8, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.increment);
    errno = 0;
    void* const old_end = _sbrk(step.increment);
    if (step.returned) {
      EXPECT_EQ(offset(old_end), *step.returned);
      EXPECT_EQ(errno, 0);
    } else {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(old_end), UINTPTR_MAX);
      EXPECT_EQ(errno, ENOMEM);
      EXPECT_EQ(errno, 12);
    }
    EXPECT_EQ(offset(_sbrk(0)), step.end_after);
  }
}

}  // namespace
