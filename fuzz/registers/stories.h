// The fuzz stories run by the firmware on the chip's register-level driver, registers and flash in
// host memory (a shared object that the fuzz target loads once; every power-on returns it to its
// load image, as the chip's reset entry would). Each story traps on a broken promise.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
// What the loader provides: the firmware's entry (a C++ program may not name `main` itself), and
// the reset entry's work of returning the image's writable memory to its load image.
struct FirmwareHooks {
  int (*firmware_main)();
  void (*restore_memory)(void* context);
  void* context;
};
using FuzzStory = int (*)(const FirmwareHooks* firmware, const uint8_t* data, size_t size);

// Byte 0 chooses after which bytes the main loop runs (bit i % 8 for byte i), so that frames
// also arrive while an earlier one waits; the rest is the service terminal's stream inside the
// boot window.
int fuzz_story_configuration_stream(const FirmwareHooks* firmware, const uint8_t* data,
                                    size_t size);

// Bytes 0 and 1 give the guns' pilot states and charge flags; the rest comes from the reader
// after the boot window.
int fuzz_story_rfid_stream(const FirmwareHooks* firmware, const uint8_t* data, size_t size);

// Any 2 KB in the parameter page (erased bytes behind a shorter input), then start-up.
int fuzz_story_parameter_page(const FirmwareHooks* firmware, const uint8_t* data, size_t size);
}
