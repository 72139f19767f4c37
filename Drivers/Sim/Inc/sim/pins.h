// Names of the chip's pins and what the board sees on them.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

enum class Port : uint8_t { A, B, C, D, F };
inline constexpr int kPortCount = 5;

struct PinId {
  Port port;
  uint8_t number;
  friend constexpr bool operator==(PinId, PinId) = default;
};

// What a pin presents to the board: driven low or high, or left floating (input, analog, or an
// alternate function whose peripheral does not drive it). A pull resistor of the chip turns a
// floating pin into a weak level, reported here as that level.
enum class PinState : uint8_t { Low, High, Floating };

inline std::string to_string(PinId pin) {
  static constexpr char kPortLetters[] = {'A', 'B', 'C', 'D', 'F'};
  return std::string{'P', kPortLetters[static_cast<int>(pin.port)]} + std::to_string(pin.number);
}

}  // namespace sim
