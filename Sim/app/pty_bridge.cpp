#include "pty_bridge.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace evse {

PtyBridge::PtyBridge(sim::Board& board, EventLog& log, LineClock line_clock)
    : board_(board),
      log_(log),
      line_clock_(std::move(line_clock)),
      forwarded_(board.sent().size()) {}

sim::Cycles PtyBridge::station_bit_time() const {
  return board_.serial_bit_time();
}

int PtyBridge::station_baud() const {
  const auto bit = station_bit_time().count();
  return bit > 0 ? static_cast<int>((sim::kCoreHz + bit / 2) / bit) : 0;
}

bool PtyBridge::follow_client() {
  const bool connected = port_.connected();
  const sim::Instant now = board_.now();
  const int baud = connected ? port_.client_baud() : client_baud_;
  const bool opened = connected && !connected_;
  if (!connected && connected_) {
    log_.add(now, "serial", "client closed the port");
  }
  connected_ = connected;
  if (!connected_) {
    to_client_.reset();
    to_station_.reset();
    forwarded_ = board_.sent().size();  // nobody listens: the bytes are lost
    return false;
  }
  if (!opened && baud == client_baud_) {
    return true;
  }
  client_baud_ = baud;
  std::string text = opened ? "client opened the port at " : "client set the port to ";
  if (client_baud_ == 0) {
    text += "a rate given as no number; bytes pass unchanged";
  } else {
    text += std::to_string(client_baud_) + " baud";
  }
  if (client_baud_ != 0 && rates_differ()) {
    text += ", the line runs at " + std::to_string(station_baud()) +
            " baud: each side reads the other's bytes garbled or with framing errors";
    to_client_.emplace(sim::Cycles{sim::kCoreHz / client_baud_});
    to_station_.emplace(station_bit_time());
  } else {
    to_client_.reset();
    to_station_.reset();
  }
  log_.add(now, "serial", std::move(text));
  return true;
}

void PtyBridge::take_client_bytes() {
  if (!connected_) {
    return;
  }
  const std::vector<uint8_t> bytes = port_.read();
  if (bytes.empty()) {
    return;
  }
  if (!to_station_) {
    board_.send(bytes);
    return;
  }
  // On the line at the client's rate, after what the client sent before.
  const sim::Cycles bit{sim::kCoreHz / client_baud_};
  sim::Instant start = std::max(board_.now(), client_line_free_);
  for (const uint8_t byte : bytes) {
    to_station_->add(byte, start, bit);
    start += bit * 10;
  }
  client_line_free_ = start;
  deliver_decoded_input();
}

void PtyBridge::deliver_decoded_input() {
  // Nothing the client sends later starts before both of these.
  const auto decoded = to_station_->take(std::max(board_.now(), client_line_free_));
  if (decoded.empty()) {
    return;
  }
  int errors = 0;
  for (const DecodedByte& d : decoded) {
    if (d.framing_error) {
      ++errors;
      board_.inject_serial_error(sim::SerialError::Framing);
    }
    board_.chip().serial_input_at(std::span<const uint8_t>(&d.value, 1), d.start);
  }
  log_.add(board_.now(), "serial",
           "the station reads " + std::to_string(decoded.size()) + " character(s) from the " +
               std::to_string(client_baud_) + "-baud client, " + std::to_string(errors) +
               " with a framing error");
}

void PtyBridge::forward_station_bytes() {
  if (!connected_) {
    forwarded_ = board_.sent().size();
    return;
  }
  if (to_station_) {
    deliver_decoded_input();
  }
  const auto& sent = board_.sent();
  const sim::Instant now = board_.now();
  if (!to_client_) {
    // One byte per character time, even when this program was held up and several are overdue:
    // the line never delivers faster. The next byte is timed from when the last one was written
    // by the wall clock, not from when the simulation had it due: after a late byte, the next one
    // would otherwise follow it closer than a character time.
    const sim::Cycles character = station_bit_time() * 10;
    const sim::Instant written_at = line_clock_();
    if (forwarded_ < sent.size() && now >= sent[forwarded_].start + character &&
        (!last_write_ || written_at >= *last_write_ + character)) {
      const uint8_t byte = sent[forwarded_++].byte;
      port_.write(std::span<const uint8_t>(&byte, 1));
      last_write_ = written_at;
    }
    return;
  }
  for (; forwarded_ < sent.size() && sent[forwarded_].start <= now; ++forwarded_) {
    to_client_->add(sent[forwarded_].byte, sent[forwarded_].start, station_bit_time());
  }
  if (!port_.write_received(to_client_->take(now)) && !told_marks_doubled_) {
    told_marks_doubled_ = true;
    log_.add(now, "serial",
             "the client's framing-error marks (PARMRK) read 0xFF 0xFF 0x00: this program may "
             "not put bytes into the terminal's input queue (TIOCSTI)");
  }
}

sim::Instant PtyBridge::next_due() const {
  if (!connected_) {
    return sim::kNever;
  }
  const sim::Cycles character = station_bit_time() * 10;
  if (to_client_) {
    return board_.now() + character;  // sampled as the line goes
  }
  const auto& sent = board_.sent();
  if (forwarded_ >= sent.size()) {
    return sim::kNever;
  }
  const sim::Instant left_line = sent[forwarded_].start + character;
  return last_write_ ? std::max(left_line, *last_write_ + character) : left_line;
}

}  // namespace evse
