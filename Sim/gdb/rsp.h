// The GDB remote serial protocol's framing: packets `$payload#checksum`, acknowledgements, the
// interrupt byte, and the hexadecimal the payloads carry. No sockets here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gdb {

// "$payload#xx", with `$`, `#`, `}` and `*` escaped (`}` and the byte xor 0x20).
std::string frame(std::string_view payload);

struct Packet {
  std::string payload;  // unescaped
};
struct BadPacket {};  // a checksum that does not match: answered with '-'
struct Interrupt {};  // 0x03, the client's Ctrl-C
struct Nack {};       // '-': the client wants the last packet again
using Incoming = std::variant<Packet, BadPacket, Interrupt, Nack>;

// Bytes from the client in, whole packets out; acknowledgements ('+') and noise between packets
// are dropped.
class PacketReader {
 public:
  void feed(std::span<const char> bytes);
  std::optional<Incoming> next();
  // What came in but was not read as a packet yet (for the process the client goes to next).
  const std::string& buffered() const { return buffer_; }

 private:
  std::string buffer_;
};

std::string to_hex(std::span<const uint8_t> bytes);
std::string to_hex(std::string_view text);
// Whole bytes only; nullopt for an odd length or a character that is not hexadecimal.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);
// A number in hexadecimal, all of `text`; nullopt if empty, not hex or above 32 bits.
std::optional<uint32_t> hex_number(std::string_view text);
// A 32-bit register as the target sends it: little-endian bytes in hex.
std::string register_hex(uint32_t value);
std::optional<uint32_t> register_from_hex(std::string_view text);

}  // namespace gdb
