/*
 * Board callbacks become timed value changes in held_, and flush() sorts them and writes those up
 * to its watermark as VCD text. written_ holds the last value the file has for each id, so repeats
 * can be dropped; the constructor fills it with the start values, which reach the file at the
 * first flush that reaches time 0. Time stamps in the file must not go back, so a watermark is
 * only right once no earlier change can still arrive. The destructor drains whatever is left.
 */
#include "vcd_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "board_pins.h"

namespace evse {
namespace {

namespace pins = sim::board_pins;

// With active_low the drawn level is inverted, so a 1 in the file means the pin is driven low. The
// id must differ from v, w, x, y and the ids state_id() makes, since written_ is keyed by it.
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

// A floating pin reads z whatever the polarity; only driven levels are inverted.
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

std::string real(double value) {
  char text[48];
  std::snprintf(text, sizeof text, "r%.3f", value);
  return text;
}

// One wire per adopted state (all low: none adopted, or no power): sigrok reads only one-bit
// vectors, so a state number would end its import at the first state past B.
constexpr const char* kStateLetters = "ABCD";
// Gun 1 in state 2 gives m2, gun 2 in state 0 gives n0.
std::string state_id(int gun, int state) {
  return std::string(1, gun == 1 ? 'm' : 'n') + std::to_string(state);
}

// A single character is a bit and joins its id, as in 1p; anything longer is a real and needs the
// space, as in r6.000 v.
std::string change_line(const std::string& id, const std::string& value) {
  return value.size() == 1 ? value + id : value + ' ' + id;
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
       << "$var wire 1 x serial_rx $end\n$var wire 1 y serial_tx $end\n";
  for (int gun = 1; gun <= 2; ++gun) {
    for (int state = 0; state < 4; ++state) {
      out_ << "$var wire 1 " << state_id(gun, state) << " gun" << gun << "_state_"
           << kStateLetters[state] << " $end\n";
    }
  }
  out_ << "$upscope $end\n$enddefinitions $end\n";
  for (const Signal& s : kPinSignals) {
    written_[s.id] = std::string(1, level(board_.pin(s.pin), s.active_low));
  }
  written_["v"] = real(pilot_voltage_(1));
  written_["w"] = real(pilot_voltage_(2));
  // An idle serial line rests high, so the first start bit shows as a falling edge.
  written_["x"] = "1";
  written_["y"] = "1";
  for (int gun = 1; gun <= 2; ++gun) {
    for (int state = 0; state < 4; ++state) {
      written_[state_id(gun, state)] = "0";
    }
  }
  // Comes last, so no callback meets a half-filled writer and a throw above leaves no dangling
  // observer on the board.
  board_.add_observer(*this);
}

VcdWriter::~VcdWriter() {
  board_.remove_observer(*this);
  flush(sim::kNever);
}

void VcdWriter::pilot_changed(sim::Instant at) {
  add(at, "v", real(pilot_voltage_(1)));
  add(at, "w", real(pilot_voltage_(2)));
}

void VcdWriter::state_adopted(int gun, std::optional<int> state, sim::Instant at) {
  // An empty state equals none of the four, so all wires go low; state 2 raises only the third.
  for (int s = 0; s < 4; ++s) {
    add(at, state_id(gun, s), state == s ? "1" : "0");
  }
}

void VcdWriter::pin_changed(sim::PinId pin, sim::PinState state, sim::Instant at) {
  for (const Signal& s : kPinSignals) {
    if (s.pin == pin) {
      add(at, s.id, std::string(1, level(state, s.active_low)));
    }
  }
  // The pilot follows its square wave pin, and pilot_voltage_ answers for the present moment, so
  // it is sampled during the callback.
  if (pin == pins::kPwmGun1 || pin == pins::kPwmGun2) {
    pilot_changed(at);
  }
}

// Queues a whole byte at once, least significant bit first: 0x41 gives 0, then 1 0 0 0 0 0 1 0,
// then 1. These changes reach nine bit times past start, so held_ is not in time order until
// flush() sorts it.
void VcdWriter::add_frame(const char* id, uint8_t byte, sim::Instant start, sim::Cycles bit) {
  add(start, id, "0");  // start bit
  for (int i = 0; i < 8; ++i) {
    add(start + bit * (i + 1), id, ((byte >> i) & 1) != 0 ? "1" : "0");
  }
  add(start + bit * 9, id, "1");  // stop bit
}

void VcdWriter::serial_sent(uint8_t byte, sim::Instant start) {
  add_frame("y", byte, start, board_.serial_bit_time());
}

void VcdWriter::serial_arriving(uint8_t byte, sim::Instant start) {
  add_frame("x", byte, start, board_.peer_bit_time());
}

void VcdWriter::flush(sim::Instant up_to) {
  // Stable, because changes at the same instant must keep their order of arrival for the last one
  // to win.
  std::stable_sort(held_.begin(), held_.end(),
                   [](const Change& a, const Change& b) { return a.at < b.at; });
  const auto end =
      std::find_if(held_.begin(), held_.end(), [&](const Change& c) { return c.at > up_to; });
  auto group = held_.cbegin();
  if (written_ns_ < 0 && up_to < sim::Instant{}) {
    return;  // the start values wait for what time 0 brings
  }
  if (written_ns_ < 0) {
    // One value per signal at time 0, the start values with what changed at that instant (the
    // power coming on): the start values belong to time 0, and a converter keeps what it reads.
    for (; group != end && nanoseconds(group->at) == 0; ++group) {
      written_[group->id] = group->value;
    }
    out_ << "#0\n$dumpvars\n";
    for (const auto& [id, value] : written_) {
      out_ << change_line(id, value) << '\n';
    }
    out_ << "$end\n";
    written_ns_ = 0;
  }
  while (group != end) {
    // Grouped by rounded nanosecond and not by instant, since the file can hold only one stamp for
    // both.
    const int64_t ns = nanoseconds(group->at);
    const auto next = std::find_if(group, std::vector<Change>::const_iterator(end),
                                   [&](const Change& c) { return nanoseconds(c.at) != ns; });
    write_changes(group, next);
    group = next;
  }
  held_.erase(held_.begin(), end);
  out_.flush();
}

// The changes of one time stamp: a signal changed twice within it takes its last value, and one
// that ends where it was is left out, so that every line of the file is a change.
void VcdWriter::write_changes(std::vector<Change>::const_iterator begin,
                              std::vector<Change>::const_iterator end) {
  const int64_t ns = nanoseconds(begin->at);
  for (auto it = begin; it != end; ++it) {
    const bool overridden =
        std::any_of(std::next(it), end, [&](const Change& later) { return later.id == it->id; });
    const auto written = written_.find(it->id);
    if (overridden || (written != written_.end() && written->second == it->value)) {
      continue;
    }
    // The stamp is written only once a change survives the test above, so a group without effect
    // leaves no empty stamp. A later flush that continues the same nanosecond adds its lines under
    // the stamp already there.
    if (ns != written_ns_) {
      out_ << '#' << ns << '\n';
      written_ns_ = ns;
    }
    out_ << change_line(it->id, it->value) << '\n';
    written_[it->id] = it->value;
  }
}

}  // namespace evse
