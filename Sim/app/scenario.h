// The scenario language of the simulator: one command per line, each starting with a time,
// parsed completely (and every error reported as file:line: message) before anything runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "sim/clock.h"

namespace evse {

enum class Vehicle { A, B, C, D, E, F };
enum class SerialFault { Framing, Noise, Overrun };

struct PowerAction {
  enum class Kind { On, Off, Cycle } kind;
};
struct VehicleAction {
  int gun;
  Vehicle state;
};
struct CpAction {
  int gun;
  std::optional<uint16_t> counts;  // nothing: back to the circuit model
};
struct NoiseAction {
  int gun;
  uint16_t amplitude;
};
// The level of the gun's pilot generator, both halves, in volts.
struct SupplyAction {
  int gun;
  double volts;
};
// Stop buttons of the guns, the unused first button, the emergency switch, the ground fault.
struct InputAction {
  enum class Input { StopGun1, StopGun2, Button1, Emergency, GroundFault } input;
  bool active;
};
struct RfidAction {
  std::string tag;
};
struct SendAction {
  std::string bytes;
};
struct SerialErrorAction {
  SerialFault fault;
};
struct WatchdogStallAction {
  sim::Cycles duration;
};
struct FlashFailAction {
  int double_word;
};
// The crystal stops (and starts no more), or works again from its next switch-on.
struct CrystalAction {
  bool failed;
};
struct EndAction {};

struct RelayExpectation {
  int gun;
  bool closed;
};
struct PwmExpectation {
  int gun;
  enum class Kind { Off, On, Measured } kind;
  double hz = 0;       // to two decimals, for Measured
  double percent = 0;  // to two decimals, for Measured
};
struct LightExpectation {
  int gun;
  bool red, green, blue;
};
struct BuzzerExpectation {
  bool sounding;
};
struct StateExpectation {
  int gun;
  std::optional<Vehicle> state;  // nothing: not classified yet
};
struct SerialExpectation {
  std::string text;
};
struct ResetsExpectation {
  int count;
};

using Action = std::variant<PowerAction, VehicleAction, CpAction, NoiseAction, SupplyAction,
                            InputAction, RfidAction, SendAction, SerialErrorAction,
                            WatchdogStallAction, FlashFailAction, CrystalAction, EndAction>;
using Expectation =
    std::variant<RelayExpectation, PwmExpectation, LightExpectation, BuzzerExpectation,
                 StateExpectation, SerialExpectation, ResetsExpectation>;

struct Step {
  int line = 0;
  sim::Instant at{};
  std::string text;  // the command as written, for messages
  std::variant<Action, Expectation> command;
  std::optional<sim::Cycles> within;  // for expectations: held at some instant of the window
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
};

class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses a command line without a time (as typed in live mode). Throws ScenarioError.
std::variant<Action, Expectation> parse_command(const std::string& text,
                                                std::optional<sim::Cycles>* within = nullptr);
// The line up to its comment: a '#' outside a double-quoted string starts one.
std::string without_comment(std::string line);
Scenario parse_scenario(const std::string& source, const std::string& name);
Scenario load_scenario(const std::filesystem::path& file);

// "1.5s", "250ms", "100us", "0": a duration; throws ScenarioError otherwise.
sim::Cycles parse_duration(const std::string& text);

}  // namespace evse
