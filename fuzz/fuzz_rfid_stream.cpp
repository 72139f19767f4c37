// Bytes on the reader line after the boot window, through the RFID framing and the decision,
// with the guns' states and charge flags taken from the first bytes. The flags stay 0 or 1, the
// stored record is untouched, and a well-formed unknown tag afterwards withdraws every
// authorization.
#include "fuzz_support.h"

namespace {

using namespace std::chrono_literals;

// Tags enrolled for the two guns; the fuzzer finds them from the seed corpus.
test::Record enrolled() {
  test::Record record;
  record.rfid_bypass = 0;
  record.gun1_tag = {'G', 'U', 'N', '1', 'T', 'A', 'G', '0', '0', '0', '0', '1', '\0', '\0'};
  record.gun2_tag = {'G', 'U', 'N', '2', 'T', 'A', 'G', '0', '0', '0', '0', '2', '\0', '\0'};
  return record;
}

using Gun = std::array<volatile uint8_t, 4>;  // authorized, started, stopped, reader's mark

// From one byte: the gun's pilot state (A..D or unclassified) and its three charge flags.
void set_gun(sim::Board& b, const char* gun, const char* state, uint8_t bits) {
  constexpr std::array<uint8_t, 5> kStates = {0, 1, 2, 3, 10};
  b.firmware().variable<volatile uint8_t>(state) = kStates[(bits & 0x0F) % kStates.size()];
  Gun& flags = b.firmware().variable<Gun>(gun);
  flags[0] = (bits >> 4) & 1U;
  flags[1] = (bits >> 5) & 1U;
  flags[2] = (bits >> 6) & 1U;
  flags[3] = 0;
}

bool flags_are_bits(sim::Board& b, const char* gun) {
  const Gun& flags = b.firmware().variable<Gun>(gun);
  return std::all_of(flags.begin(), flags.end(), [](uint8_t f) { return f <= 1; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fuzz;
  constexpr size_t kMaxStream = 96;  // a few frames; each byte takes 1.04 ms
  if (size < 2 || size > 2 + kMaxStream) {
    return -1;
  }
  sim::Board& b = board();
  const auto record = enrolled().bytes();
  restart_with(b, record);
  b.firmware().variable<volatile uint8_t>("ui8fivesectimeout") = 1;
  set_gun(b, "GUN1", "CURRENT_STATE", data[0]);
  set_gun(b, "GUN2", "CURRENT_STATE_1", data[1]);

  b.send(std::span<const uint8_t>(data + 2, size - 2));
  require(b.run_until([&] { return line_idle(b); }, sim::cycles(1s)), "the stream is taken");
  require(flags_are_bits(b, "GUN1") && flags_are_bits(b, "GUN2"), "the gun flags stay 0 or 1");
  require(live_record(b) == record, "the live record is untouched");

  // An end byte closes whatever frame is open; then a tag nobody enrolled.
  b.send(std::string_view("\x03\x02UNKNOWNTAG99\x03"));
  require(b.run_until([&] { return line_idle(b); }, sim::cycles(1s)), "the frame is taken");
  const Gun& gun1 = b.firmware().variable<Gun>("GUN1");
  const Gun& gun2 = b.firmware().variable<Gun>("GUN2");
  require(gun1[0] == 0 && gun2[0] == 0, "an unknown tag withdraws the authorizations");
  require(b.watchdog_resets() == 0, "no watchdog reset");
  return 0;
}
