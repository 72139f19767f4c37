// The station's serial port as a pseudo-terminal that a terminal program (picocom, minicom, a
// pyserial script) opens as if it were a real port. It tells when a client has the port open and
// at which bit rate the client set it, and hands every new client a clean raw terminal.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "serial_line_decoder.h"

namespace evse {

// A file descriptor that closes itself.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept;
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class PtyPort {
 public:
  // Creates the pseudo-terminal; throws std::system_error when it cannot.
  PtyPort();

  const std::string& path() const { return path_; }
  // The master side, to wait on for the client's bytes while a client is connected.
  int descriptor() const { return master_.get(); }
  // Whether a client has the port open. When the last client has closed it, the terminal is set
  // back to raw 9600 baud with its queues emptied, so no setting (echo, above all, which would
  // hand the station its own answers back) carries over to the next client.
  bool connected();
  // The rate the client set, in baud (0 for a rate that is not a plain number, such as B0).
  int client_baud() const;
  // The client's input flags that decide what a byte with a framing error reads as.
  struct ErrorMarking {
    bool check = false;   // INPCK: errors are marked at all
    bool ignore = false;  // IGNPAR: such bytes are dropped
    bool mark = false;    // PARMRK: 0xFF 0x00 before the byte
  };
  ErrorMarking error_marking() const;

  // The client's bytes; empty when none are waiting.
  std::vector<uint8_t> read();
  // Bytes for the client; dropped when no client has the port open, as on a real line.
  void write(std::span<const uint8_t> bytes);
  // Bytes as the client's receiver read them: one with a framing error reads as the client's
  // input flags say. Returns false when a mark could not be given exactly (see the .cpp).
  bool write_received(std::span<const DecodedByte> bytes);

 private:
  void reset_terminal();
  bool write_with_parity_marks(std::span<const DecodedByte> bytes);

  Descriptor master_;
  std::string path_;
  bool connected_ = false;
};

}  // namespace evse
