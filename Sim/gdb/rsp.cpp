/*
 * Turns payloads into framed packets and the client's byte stream back into messages. frame()
 * escapes first and sums second; PacketReader::next() goes the other way, checking the sum over
 * the escaped bytes before it unescapes them. Received bytes gather in one buffer that next()
 * consumes from the front, so the stream may be fed in pieces of any size. The hex helpers code
 * what payloads carry and answer malformed text with nullopt.
 */
#include "rsp.h"

#include <charconv>

namespace gdb {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

std::optional<uint8_t> nibble(char c) {
  if (c >= '0' && c <= '9') {
    return static_cast<uint8_t>(c - '0');
  }
  if (c >= 'a' && c <= 'f') {
    return static_cast<uint8_t>(c - 'a' + 10);
  }
  if (c >= 'A' && c <= 'F') {
    return static_cast<uint8_t>(c - 'A' + 10);
  }
  return std::nullopt;
}

}  // namespace

std::string frame(std::string_view payload) {
  std::string body;
  for (const char c : payload) {
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      body += '}';
      body += static_cast<char>(c ^ 0x20);
    } else {
      body += c;
    }
  }
  // The sum is taken modulo 256 over the escaped body: `OK` gives 0x4f + 0x4b = 0x9a, framed as
  // `$OK#9a`.
  uint8_t sum = 0;
  for (const char c : body) {
    sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  }
  return "$" + body + "#" + kDigits[sum >> 4] + kDigits[sum & 15];
}

void PacketReader::feed(std::span<const char> bytes) {
  buffer_.append(bytes.begin(), bytes.end());
}

std::optional<Incoming> PacketReader::next() {
  for (;;) {
    if (buffer_.empty()) {
      return std::nullopt;
    }
    const char first = buffer_.front();
    // Counts as an interrupt only between packets: an escaped `#` also puts 0x03 (0x23 ^ 0x20)
    // inside a body.
    if (first == '\x03') {
      buffer_.erase(0, 1);
      return Interrupt{};
    }
    if (first == '-') {
      buffer_.erase(0, 1);
      return Nack{};
    }
    if (first != '$') {
      buffer_.erase(0, 1);  // '+' or noise
      continue;
    }
    const size_t hash = buffer_.find('#');
    // The first `#` ends the body, since one in the payload arrives escaped. Two checksum digits
    // must follow it.
    if (hash == std::string::npos || buffer_.size() < hash + 3) {
      return std::nullopt;  // not whole yet
    }
    const std::string body = buffer_.substr(1, hash - 1);
    const auto high = nibble(buffer_[hash + 1]);
    const auto low = nibble(buffer_[hash + 2]);
    // Removed before the check, so after a bad packet reading goes on behind it.
    buffer_.erase(0, hash + 3);
    uint8_t sum = 0;
    for (const char c : body) {
      sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    }
    if (!high || !low || static_cast<uint8_t>(*high << 4 | *low) != sum) {
      return BadPacket{};
    }
    Packet packet;
    for (size_t i = 0; i < body.size(); ++i) {
      // A `}` that ends the body has nothing to unescape and is kept as it is.
      if (body[i] == '}' && i + 1 < body.size()) {
        packet.payload += static_cast<char>(body[++i] ^ 0x20);
      } else {
        packet.payload += body[i];
      }
    }
    return packet;
  }
}

std::string to_hex(std::span<const uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

std::string to_hex(std::string_view text) {
  return to_hex(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const auto high = nibble(text[i]);
    const auto low = nibble(text[i + 1]);
    if (!high || !low) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<uint8_t>(*high << 4 | *low));
  }
  return bytes;
}

std::optional<uint32_t> hex_number(std::string_view text) {
  uint32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [last, error] = std::from_chars(text.data(), end, value, 16);
  // from_chars stops at the first character that is not a hex digit, so `1g` or a `0x` prefix
  // leaves `last` short of the end.
  if (text.empty() || error != std::errc{} || last != end) {
    return std::nullopt;
  }
  return value;
}

std::string register_hex(uint32_t value) {
  // Lowest byte first: 0x08000123 becomes `23010008`.
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return to_hex(bytes);
}

std::optional<uint32_t> register_from_hex(std::string_view text) {
  const auto bytes = from_hex(text);
  if (!bytes || bytes->size() != 4) {
    return std::nullopt;
  }
  return uint32_t{(*bytes)[0]} | uint32_t{(*bytes)[1]} << 8 | uint32_t{(*bytes)[2]} << 16 |
         uint32_t{(*bytes)[3]} << 24;
}

}  // namespace gdb
