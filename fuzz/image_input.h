// The image fuzz target's input language and what it sent: the fuzzer's bytes decoded into the
// world's events, and the serial stream as sent, with the frames in it that arrived whole.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parameter_area.h"
#include "sim/clock.h"
#include "sim/observer.h"
#include "sim/pins.h"
#include "station.h"

namespace fuzz {

// The first byte picks the start; then each event is an opcode byte (its low three bits the
// kind, the other five its argument) and the bytes it takes:
//   0 bytes:        1 + arg % 16 bytes follow, sent back to back after what is on the line
//   1 damaged byte: one byte follows; the line damages it (arg % 3: framing, noise, overrun)
//   2 wait:         (arg + 1) * 250 us
//   3 vehicle:      gun 1 + arg % 2, state A to F from arg / 2 % 6
//   4 pilot level:  gun 1 + arg % 2, two bytes follow: the converter's reading (12 bits)
//   5 stop button:  gun 1 + arg % 2, pressed while arg & 2
//   6 emergency:    pressed while arg & 1
//   7 ground fault: active while arg & 1
class ImageInput {
 public:
  // No event starts once this much simulated time has passed (a last wait may end later).
  static constexpr sim::Cycles kLength = sim::cycles(std::chrono::milliseconds{50});
  static constexpr size_t kLongest = 256;

  enum class Kind {
    Bytes,
    DamagedByte,
    Wait,
    Vehicle,
    PilotCounts,
    StopButton,
    Emergency,
    GroundFault
  };
  struct Event {
    Kind kind = Kind::Wait;
    std::span<const uint8_t> bytes;
    std::optional<sim::SerialError> error;
    sim::Cycles wait{};
    int gun = 1;
    sim::VehicleState vehicle = sim::VehicleState::A;
    uint16_t counts = 0;
    bool on = false;
  };

  explicit ImageInput(std::span<const uint8_t> data) : data_(data) {}

  uint8_t start() { return at_ < data_.size() ? data_[at_++] : 0; }

  std::optional<Event> next() {
    if (at_ >= data_.size()) {
      return std::nullopt;
    }
    const uint8_t op = data_[at_++];
    const unsigned arg = op >> 3U;
    Event e;
    e.kind = static_cast<Kind>(op & 7U);
    e.gun = 1 + static_cast<int>(arg % 2);
    e.on = (arg & 1U) != 0;
    switch (e.kind) {
      case Kind::Bytes:
        e.bytes = take(1 + arg % 16);
        break;
      case Kind::DamagedByte: {
        static constexpr std::array<sim::SerialError, 3> kErrors{
            sim::SerialError::Framing, sim::SerialError::Noise, sim::SerialError::Overrun};
        e.error = kErrors[arg % 3];
        e.bytes = take(1);
        break;
      }
      case Kind::Wait:
        e.wait = sim::cycles(std::chrono::microseconds{250}) * (arg + 1);
        break;
      case Kind::Vehicle:
        e.vehicle = static_cast<sim::VehicleState>(arg / 2 % 6);
        break;
      case Kind::PilotCounts: {
        const auto two = take(2);
        e.counts = two.size() == 2 ? static_cast<uint16_t>((two[0] << 8 | two[1]) & 0xFFF) : 0;
        break;
      }
      case Kind::StopButton:
        e.on = (arg & 2U) != 0;
        break;
      case Kind::Emergency:
      case Kind::GroundFault:
        break;
    }
    return e;
  }

 private:
  std::span<const uint8_t> take(size_t n) {
    n = std::min(n, data_.size() - at_);
    const auto bytes = data_.subspan(at_, n);
    at_ += n;
    return bytes;
  }

  std::span<const uint8_t> data_;
  size_t at_ = 0;
};

// The gun's enrolled tag as the firmware compares it: the field up to its first NUL; none in
// its 14 bytes, no tag (it matches nothing).
std::optional<std::string> tag_text(const sim::RecordBytes& record, int gun);

// The bytes sent to the station, each marked when the line damaged or lost it.
class SentStream {
 public:
  void add(std::span<const uint8_t> bytes, bool first_damaged);
  // Whether every field of `after` holds what it held in `before` or what a configuration
  // frame sent whole writes there.
  bool explains(const sim::RecordBytes& before, const sim::RecordBytes& after) const;
  // Whether a tag frame with this tag (0x02, twelve characters, 0x03) was sent whole.
  bool has_rfid_frame(const std::optional<std::string>& tag) const;

 private:
  // Configuration frames sent whole: a '*' up to the next '#' with no other '*' between (a '*'
  // starts a frame anew) and no byte the line damaged.
  std::vector<std::string> whole_frames() const;

  std::vector<uint8_t> bytes_;
  std::vector<bool> damaged_;
};

}  // namespace fuzz
