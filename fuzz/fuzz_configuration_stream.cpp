// Bytes from the service terminal inside the boot window: the configuration framing and the
// command processor, record writes included. Every answer fits its buffer, the newest stored
// record is always the marked record in use, and the station still answers a well-formed frame
// afterwards.
#include "fuzz_support.h"

namespace {

using namespace std::chrono_literals;

// Notes when the station last answered or wrote flash.
class Activity final : public sim::McuObserver {
 public:
  void flash_erased(uint32_t, sim::Instant t) override { last_ = t; }
  void flash_programmed(uint32_t, uint64_t, sim::Instant t) override { last_ = t; }
  void serial_sent(uint8_t, sim::Instant t) override { last_ = t; }
  sim::Instant last() const { return last_; }
  void note(sim::Instant t) { last_ = t; }

 private:
  sim::Instant last_{};
};

// Runs until the station has neither answered nor written for a while: the frames taken are
// processed, their answers sent and their records stored.
bool settle(sim::Board& b, Activity& activity) {
  constexpr auto kQuiet = sim::cycles(40ms);
  activity.note(b.now());
  const sim::Instant limit = b.now() + sim::cycles(2s);
  while (b.now() < limit) {
    b.run_for(5ms);
    if (b.now() - activity.last() >= kQuiet) {
      return true;
    }
  }
  return false;
}

constexpr size_t kAnswerBuffer = 100;  // the firmware's transmit buffer, its NUL included

void require_record_kept(sim::Board& b) {
  const auto live = fuzz::live_record(b);
  fuzz::require(live[38] == 0x66 && live[39] == 0xAA, "the live record keeps its mark");
  fuzz::require(fuzz::stored_record(b) == live, "the newest stored record is the record in use");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fuzz;
  constexpr size_t kMaxStream = 160;  // a few frames; each byte takes 1.04 ms
  if (size > kMaxStream) {
    return -1;
  }
  sim::Board& b = board();
  const size_t after_banner = restart_with(b, test::Record{}.bytes());
  const int resets = b.watchdog_resets();
  Activity activity;
  b.add_observer(activity);

  b.send(std::span<const uint8_t>(data, size));
  require(b.run_until([&] { return line_idle(b); }, sim::cycles(1s)), "the stream is taken");
  require(settle(b, activity), "the station falls quiet");
  // One answer at most per frame end.
  const size_t answered = b.sent().size() - after_banner;
  const auto frames = static_cast<size_t>(std::count(data, data + size, uint8_t{'#'}));
  require(answered <= frames * (kAnswerBuffer - 1), "every answer fits the transmit buffer");
  require_record_kept(b);
  b.remove_observer(activity);

  // A frame in progress or the window closed: start again, the page as the stream left it.
  auto& vars = b.firmware();
  const bool ready = vars.variable<volatile uint8_t>("startFrame") == 0 &&
                     vars.variable<volatile uint8_t>("cmdrxd") == 0 &&
                     vars.variable<volatile uint8_t>("ui8fivesectimeout") == 0;
  if (!ready) {
    const auto record = stored_record(b);
    require(record.has_value(), "a record is stored");
    restart_with(b, *record);
  }
  const size_t before = b.sent().size();
  b.send(std::string_view("*0#"));
  require(b.run_until([&] { return sent_since(b, before).ends_with("\r\n"); }, sim::cycles(200ms)),
          "a well-formed frame is answered");
  require(sent_since(b, before) == "config mode enabled\r\n", "the answer is the expected one");
  require(b.watchdog_resets() == resets, "no watchdog reset");
  return 0;
}
