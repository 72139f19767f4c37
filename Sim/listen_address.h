// Where a server of the simulator listens, as given on the command line.
#pragma once

#include <charconv>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sim {

struct ListenAddress {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
};

// "[ADDRESS:]PORT", "[::1]:PORT"; loopback when no address is given. Throws std::invalid_argument
// naming `option`.
inline ListenAddress parse_listen_address(const std::string& text, std::string_view option) {
  const std::string named = std::string(option) + " " + text;
  ListenAddress address;
  std::string port = text;
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    address.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (address.host.size() >= 2 && address.host.front() == '[' && address.host.back() == ']') {
      address.host = address.host.substr(1, address.host.size() - 2);
    }
    if (address.host.empty()) {
      throw std::invalid_argument(named + ": no address before the ':'");
    }
  }
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), address.port);
  if (port.empty() || error != std::errc{} || end != port.data() + port.size() ||
      address.port < 0 || address.port > 65535) {
    throw std::invalid_argument(named + ": the port must be a number from 0 to 65535");
  }
  return address;
}

}  // namespace sim
