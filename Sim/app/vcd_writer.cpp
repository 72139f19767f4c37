#include "vcd_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "board_pins.h"

namespace evse {
namespace {

namespace pins = sim::board_pins;

struct Signal {
  sim::PinId pin;
  const char* id;
  const char* name;
  bool active_low;
};

constexpr Signal kPinSignals[] = {
    {pins::kPwmGun1, "p", "gun1_pwm", false},     {pins::kPwmGun2, "q", "gun2_pwm", false},
    {pins::kRelayGun1, "r", "gun1_relay", true},  {pins::kRelayGun2, "s", "gun2_relay", true},
    {pins::kLed1Red, "a", "gun1_red", false},     {pins::kLed1Green, "b", "gun1_green", false},
    {pins::kLed1Blue, "c", "gun1_blue", false},   {pins::kLed2Red, "d", "gun2_red", false},
    {pins::kLed2Green, "e", "gun2_green", false}, {pins::kLed2Blue, "f", "gun2_blue", false},
    {pins::kBuzzer, "z", "buzzer", false},
};

int64_t nanoseconds(sim::Instant at) {
  return std::llround(static_cast<double>(at.time_since_epoch().count()) * 1e9 / sim::kCoreHz);
}

char level(sim::PinState state, bool active_low) {
  switch (state) {
    case sim::PinState::Floating:
      return 'z';
    case sim::PinState::High:
      return active_low ? '0' : '1';
    case sim::PinState::Low:
      break;
  }
  return active_low ? '1' : '0';
}

std::string real(const char* id, double value) {
  char text[48];
  std::snprintf(text, sizeof text, "r%.3f %s", value, id);
  return text;
}

}  // namespace

VcdWriter::VcdWriter(sim::Board& board, const std::string& path,
                     std::function<double(int)> pilot_voltage)
    : board_(board), out_(path), pilot_voltage_(std::move(pilot_voltage)) {
  if (!out_) {
    throw std::runtime_error("cannot write the waveform file " + path);
  }
  out_ << "$timescale 1ns $end\n$scope module station $end\n";
  for (const Signal& s : kPinSignals) {
    out_ << "$var wire 1 " << s.id << ' ' << s.name << " $end\n";
  }
  out_ << "$var real 64 v gun1_pilot_volts $end\n$var real 64 w gun2_pilot_volts $end\n"
       << "$var wire 1 x serial_rx $end\n$var wire 1 y serial_tx $end\n"
       << "$var integer 4 m gun1_state $end\n$var integer 4 n gun2_state $end\n"
       << "$upscope $end\n$enddefinitions $end\n$dumpvars\n";
  for (const Signal& s : kPinSignals) {
    out_ << level(board_.pin(s.pin), s.active_low) << s.id << '\n';
  }
  out_ << real("v", pilot_voltage_(1)) << '\n'
       << real("w", pilot_voltage_(2)) << "\n1x\n1y\nbx m\nbx n\n$end\n";
  board_.add_observer(*this);
}

VcdWriter::~VcdWriter() {
  board_.remove_observer(*this);
  flush(sim::kNever);
}

void VcdWriter::pilot_changed(sim::Instant at) {
  add(at, real("v", pilot_voltage_(1)));
  add(at, real("w", pilot_voltage_(2)));
}

void VcdWriter::state_adopted(int gun, std::optional<int> state, sim::Instant at) {
  std::string value = "bx";
  if (state) {
    value = "b";
    for (int bit = 3; bit >= 0; --bit) {
      value.push_back(((*state >> bit) & 1) != 0 ? '1' : '0');
    }
  }
  add(at, value + (gun == 1 ? " m" : " n"));
}

void VcdWriter::pin_changed(sim::PinId pin, sim::PinState state, sim::Instant at) {
  for (const Signal& s : kPinSignals) {
    if (s.pin == pin) {
      add(at, std::string(1, level(state, s.active_low)) + s.id);
    }
  }
  if (pin == pins::kPwmGun1 || pin == pins::kPwmGun2) {
    pilot_changed(at);
  }
}

void VcdWriter::add_frame(const char* id, uint8_t byte, sim::Instant start, sim::Cycles bit) {
  add(start, std::string("0") + id);  // start bit
  for (int i = 0; i < 8; ++i) {
    add(start + bit * (i + 1), std::string(((byte >> i) & 1) != 0 ? "1" : "0") + id);
  }
  add(start + bit * 9, std::string("1") + id);  // stop bit
}

void VcdWriter::serial_sent(uint8_t byte, sim::Instant start) {
  add_frame("y", byte, start, board_.serial_bit_time());
}

void VcdWriter::serial_arriving(uint8_t byte, sim::Instant start) {
  add_frame("x", byte, start, board_.peer_bit_time());
}

void VcdWriter::flush(sim::Instant up_to) {
  std::stable_sort(held_.begin(), held_.end(),
                   [](const Change& a, const Change& b) { return a.at < b.at; });
  const auto end =
      std::find_if(held_.begin(), held_.end(), [&](const Change& c) { return c.at > up_to; });
  for (auto it = held_.begin(); it != end; ++it) {
    const int64_t ns = nanoseconds(it->at);
    if (ns != written_ns_) {
      out_ << '#' << ns << '\n';
      written_ns_ = ns;
    }
    out_ << it->text << '\n';
  }
  held_.erase(held_.begin(), end);
  out_.flush();
}

}  // namespace evse
