// A libFuzzer target over one story of the firmware on the chip's register-level driver. The
// firmware is its own shared object, loaded once; every power-on of a story returns it to its load
// image, as the chip's reset entry would.
#include <cstring>

#include "sim/firmware_image.h"
#include "stories.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sim::FirmwareImage& image = sim::FirmwareImage::load(EVSE_STATION_ON_REGISTERS);
  static const FuzzStory story = [] {
    FuzzStory function = nullptr;
    void* address = image.symbol(EVSE_FUZZ_STORY);
    std::memcpy(&function, &address, sizeof function);
    return function;
  }();
  static const FirmwareHooks hooks{
      image.entry().main,
      [](void* loaded) { static_cast<sim::FirmwareImage*>(loaded)->restore_load_image(); }, &image};
  return story(&hooks, data, size);
}
