// Where the station's signals meet the chip, as the board around it is wired.
#pragma once

#include "sim/pins.h"

namespace sim::board_pins {

inline constexpr PinId kRelayGun1{Port::B, 0};
inline constexpr PinId kRelayGun2{Port::B, 1};
inline constexpr PinId kBuzzer{Port::B, 3};
inline constexpr PinId kLed2Blue{Port::B, 4};
inline constexpr PinId kLed2Green{Port::B, 5};
inline constexpr PinId kLed2Red{Port::B, 6};
inline constexpr PinId kLed1Blue{Port::B, 7};
inline constexpr PinId kLed1Green{Port::B, 8};
inline constexpr PinId kLed1Red{Port::B, 9};
inline constexpr PinId kPwmGun1{Port::A, 6};
inline constexpr PinId kPwmGun2{Port::A, 7};
inline constexpr PinId kSerialTx{Port::A, 9};
inline constexpr PinId kSerialRx{Port::A, 10};
inline constexpr PinId kEmergencySwitch{Port::A, 15};
inline constexpr PinId kGroundFault{Port::C, 13};
inline constexpr PinId kUserButton1{Port::D, 0};
inline constexpr PinId kStopButtonGun1{Port::D, 1};
inline constexpr PinId kStopButtonGun2{Port::D, 3};

// Converter channels of the control-pilot lines.
inline constexpr int kCpGun1Channel = 0;
inline constexpr int kCpGun2Channel = 1;

}  // namespace sim::board_pins
