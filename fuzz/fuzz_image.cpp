// The shipped image on the emulated chip, inside the simulated station. The image boots once into
// a few starting points, each kept as a snapshot; every input restores one and lives a short
// stretch: serial bytes with their timing and line errors, pilot levels, the stop buttons, the
// emergency switch and the ground-fault input. It stops on a break of the safety monitor's rules,
// a broken register rule or core fault, and on a record change or an authorization that no frame
// sent whole asked for. The blocks the firmware executes are the fuzzer's coverage.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emu/snapshot.h"
#include "fuzz_support.h"
#include "image_input.h"
#include "image_station.h"
#include "safety_monitor.h"

namespace {

using namespace std::chrono_literals;
using fuzz::require;

// The firmware's blocks of instructions, hashed into counters that libFuzzer reads as coverage.
constexpr size_t kBlockCounters = 16384;
__attribute__((section("__libfuzzer_extra_counters"))) uint8_t firmware_blocks[kBlockCounters];

// Tags enrolled in the start with RFID required.
constexpr std::string_view kTag1 = "4F00A1B2C3D4";
constexpr std::string_view kTag2 = "4F00E5F60718";

struct Start {
  emu::Snapshot chip;
  sim::RecordBytes record;
  std::array<uint8_t, 2> authorized;
  size_t violations;  // register rules the start-up broke (none expected)
};

class ImageUnderTest {
 public:
  ImageUnderTest() : station_(test::image_station_settings()), soc_(chip().soc()) {
    soc_.count_blocks(firmware_blocks);
    // Inside the boot window (configuration frames), after it with RFID bypassed (charging,
    // stops, pilot faults), and after it with a tag enrolled for each gun and RFID required.
    starts_.push_back(boot(test::Record{}, false));
    starts_.push_back(boot(test::Record{}, true));
    test::Record tagged;
    tagged.rfid_bypass = 0;
    std::copy(kTag1.begin(), kTag1.end(), tagged.gun1_tag.begin());
    std::copy(kTag2.begin(), kTag2.end(), tagged.gun2_tag.begin());
    tagged.gun1_tag[12] = tagged.gun2_tag[12] = '\0';
    starts_.push_back(boot(tagged, true));
  }

  void run(std::span<const uint8_t> data) {
    fuzz::ImageInput input(data);
    const Start& start = starts_[input.start() % starts_.size()];
    restore(start);
    sim::SafetyMonitor monitor(station_);
    monitor.check();
    fuzz::SentStream sent;
    const sim::Instant end = board().now() + fuzz::ImageInput::kLength;
    while (const auto event = input.next()) {
      act(*event, sent);
      monitor.check();
      if (board().now() >= end) {
        break;
      }
    }
    // The bytes still on the line arrive and their frame is handled, within the input's time.
    const sim::Instant handled = std::min(line_free_ + sim::cycles(2ms), end);
    if (handled > board().now()) {
      board().run_until(handled);
    }
    monitor.check();
    if (monitor.violation_count() != 0) {
      const sim::SafetyFinding& f = monitor.violations().front();
      std::fprintf(stderr, "gun %d at %lld: %s (%s)\n", f.gun,
                   static_cast<long long>(f.at.time_since_epoch().count()), f.rule.c_str(),
                   f.details.c_str());
    }
    require(monitor.violation_count() == 0, "the safety monitor's rules hold");
    require(chip().rule_violation_count() == start.violations,
            "no register rule broken, no core fault");
    const auto live = board().variable<sim::RecordBytes>("configparameters");
    require(sent.explains(start.record, live), "the live record changed only by whole frames");
    if (const auto stored = board().stored_record()) {
      require(sent.explains(start.record, *stored),
              "the stored record changed only by whole frames");
    }
    for (const int gun : {1, 2}) {
      const auto& flags = board().variable<std::array<uint8_t, 4>>(gun == 1 ? "GUN1" : "GUN2");
      if (flags[0] == 1U && start.authorized[static_cast<size_t>(gun - 1)] == 0U) {
        require(sent.has_rfid_frame(fuzz::tag_text(live, gun)),
                "an authorization comes only from a whole frame with the gun's tag");
      }
    }
  }

 private:
  sim::EmulatedChip& chip() { return test::emulated_chip(station_.board()); }
  sim::Board& board() { return station_.board(); }

  Start boot(const test::Record& record, bool window_closed) {
    put_world_back();
    fuzz::restart_with(board(), record.bytes());
    if (window_closed) {
      require(board().run_until(
                  [&] { return board().variable<volatile uint8_t>("ui8fivesectimeout") == 1U; },
                  sim::cycles(10s)),
              "the boot window closes");
    }
    return Start{soc_.snapshot(),
                 board().variable<sim::RecordBytes>("configparameters"),
                 {board().variable<std::array<uint8_t, 4>>("GUN1")[0],
                  board().variable<std::array<uint8_t, 4>>("GUN2")[0]},
                 chip().rule_violation_count()};
  }

  void put_world_back() {
    for (const int gun : {1, 2}) {
      station_.set_vehicle(gun, sim::VehicleState::A);
      station_.force_cp_counts(gun, std::nullopt);
    }
  }

  void restore(const Start& start) {
    soc_.restore(start.chip);
    put_world_back();
    board().clear_sent();
    line_free_ = board().now();
  }

  void act(const fuzz::ImageInput::Event& e, fuzz::SentStream& sent) {
    using Kind = fuzz::ImageInput::Kind;
    switch (e.kind) {
      case Kind::Bytes:
        send(e.bytes, std::nullopt, sent);
        break;
      case Kind::DamagedByte:
        send(e.bytes, e.error, sent);
        break;
      case Kind::Wait:
        board().run_until(board().now() + e.wait);
        break;
      case Kind::Vehicle:
        station_.force_cp_counts(e.gun, std::nullopt);
        station_.set_vehicle(e.gun, e.vehicle);
        break;
      case Kind::PilotCounts:
        station_.force_cp_counts(e.gun, e.counts);
        break;
      case Kind::StopButton:
        station_.press_stop(e.gun, e.on);
        break;
      case Kind::Emergency:
        station_.press_emergency(e.on);
        break;
      case Kind::GroundFault:
        station_.set_ground_fault(e.on);
        break;
    }
  }

  // Bytes from the peer, after what is on the line; an error hits the first of them.
  void send(std::span<const uint8_t> bytes, std::optional<sim::SerialError> error,
            fuzz::SentStream& sent) {
    if (bytes.empty()) {
      return;
    }
    if (error) {
      board().inject_serial_error(*error);
    }
    board().send(bytes);
    sent.add(bytes, error.has_value());
    const sim::Cycles character = board().peer_bit_time() * 10;
    line_free_ =
        std::max(line_free_, board().now()) + character * static_cast<int64_t>(bytes.size());
  }

  sim::Station station_;
  emu::Soc& soc_;
  std::vector<Start> starts_;
  sim::Instant line_free_{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > fuzz::ImageInput::kLongest) {
    return -1;
  }
  static ImageUnderTest image;
  image.run(std::span<const uint8_t>(data, size));
  return 0;
}
