// Memory source of the C library's allocator. The program never allocates; the heap stays empty.
#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {
// Linker-script symbols; only their addresses carry meaning.
extern uint8_t _end;             // first byte after the zero-initialised data
extern uint8_t _estack;          // top of RAM
extern uint8_t _Min_Stack_Size;  // stack reserve, as an absolute symbol
void* _sbrk(ptrdiff_t incr);
}

namespace {
uintptr_t heap_end = 0;  // 0 until the first request
}

// Moves the heap end by incr and returns the old end. The heap may grow up to the stack reserve
// below the top of RAM and shrink back to its start, no further.
extern "C" void* _sbrk(ptrdiff_t incr) {
  const uintptr_t heap_start = reinterpret_cast<uintptr_t>(&_end);
  const uintptr_t heap_limit =
      reinterpret_cast<uintptr_t>(&_estack) - reinterpret_cast<uintptr_t>(&_Min_Stack_Size);
  if (heap_end == 0) {
    heap_end = heap_start;
  }
  const uintptr_t step = static_cast<uintptr_t>(incr);
  const bool fits = incr >= 0 ? heap_end <= heap_limit && step <= heap_limit - heap_end
                              : 0 - step <= heap_end - heap_start;
  if (!fits) {
    errno = ENOMEM;
    return reinterpret_cast<void*>(UINTPTR_MAX);
  }
  const uintptr_t previous = heap_end;
  heap_end += step;
  return reinterpret_cast<void*>(previous);
}
