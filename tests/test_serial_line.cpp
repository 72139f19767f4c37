// What a serial receiver reads from a line driven at its own rate and at others: the bytes sent,
// or the garbled bytes and framing errors a real port shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serial_line_decoder.h"

namespace {

using evse::DecodedByte;
using evse::SerialLineDecoder;
using sim::Cycles;
using sim::Instant;

constexpr Cycles k9600{5000};  // bit times in 48 MHz cycles
constexpr Cycles k19200{2500};
constexpr Cycles k4800{10000};

struct Read {
  uint8_t value;
  bool framing_error;
  friend bool operator==(const Read&, const Read&) = default;
};

std::ostream& operator<<(std::ostream& os, const Read& r) {
  return os << "{0x" << std::hex << int{r.value} << std::dec << (r.framing_error ? " FE}" : "}");
}

std::vector<Read> values(const std::vector<DecodedByte>& decoded) {
  std::vector<Read> out;
  for (const DecodedByte& d : decoded) {
    out.push_back({d.value, d.framing_error});
  }
  return out;
}

// Sends `bytes` back to back from `start` at `sender`, reads them at `receiver` once the line
// has gone quiet.
std::vector<Read> read_at(Cycles receiver, Cycles sender, const std::string& bytes) {
  SerialLineDecoder decoder(receiver);
  Instant at{Cycles{1000}};
  for (const char c : bytes) {
    decoder.add(static_cast<uint8_t>(c), at, sender);
    at += sender * 10;
  }
  return values(decoder.take(at + receiver * 20));
}

TEST(SerialLineDecoder, ReadsTheBytesSentAtItsOwnRate) {
  const std::string bytes = std::string("*72#\x00\xFF\x55", 7);
  std::vector<Read> expected;
  for (const char c : bytes) {
    expected.push_back({static_cast<uint8_t>(c), false});
  }
  EXPECT_EQ(read_at(k9600, k9600, bytes), expected);
}

// 0x55 at 9600 baud is 0,1,0,1,0,1,0,1,0,1 in 104 us bits; sampled every 52 us from the falling
// edge it reads 0x66 with its stop bit low, then, from the next falling edge, 0xE6.
TEST(SerialLineDecoder, AtTwiceTheRateReadsGarbledBytesAndFramingErrors) {
  EXPECT_EQ(read_at(k19200, k9600, "\x55"), (std::vector<Read>{{0x66, true}, {0xE6, false}}));
}

// A zero at half the rate holds the line low longer than a whole character: a break, read as
// 0x00 with a framing error, and nothing more.
TEST(SerialLineDecoder, AtHalfTheRateAZeroReadsAsABreak) {
  EXPECT_EQ(read_at(k9600, k4800, std::string(1, '\0')), (std::vector<Read>{{0x00, true}}));
}

// A character is read only once its stop bit has been sampled; what the line holds up to then is
// all it needs.
TEST(SerialLineDecoder, ReadsACharacterOnlyOnceItsStopBitIsSampled) {
  SerialLineDecoder decoder(k9600);
  const Instant start{Cycles{0}};
  decoder.add('A', start, k9600);
  EXPECT_TRUE(decoder.take(start + k9600 * 9).empty());
  EXPECT_EQ(values(decoder.take(start + k9600 * 19 / 2)), (std::vector<Read>{{'A', false}}));
  EXPECT_TRUE(decoder.take(start + k9600 * 100).empty());
  decoder.add('B', start + k9600 * 100, k9600);
  EXPECT_EQ(values(decoder.take(start + k9600 * 120)), (std::vector<Read>{{'B', false}}));
}

}  // namespace
