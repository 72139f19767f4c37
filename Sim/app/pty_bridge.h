// Joins the station's serial line to a pseudo-terminal as a real port would be joined to it: the
// station's bytes reach the client as they leave the line, one character time apart; a client at
// another bit rate reads them garbled and its own bytes reach the station garbled or with framing
// errors; bytes sent while no client has the port open are lost. Client events go to the log.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "board.h"
#include "event_log.h"
#include "pty_port.h"
#include "serial_line_decoder.h"

namespace evse {

class PtyBridge {
 public:
  // Where the wall clock stands now on the simulation's time line (the simulation may lag it).
  using LineClock = std::function<sim::Instant()>;
  PtyBridge(sim::Board& board, EventLog& log, LineClock line_clock);

  const std::string& path() const { return port_.path(); }
  // The descriptor to wait on for the client's bytes, or -1 while no client has the port open.
  int descriptor() const { return connected_ ? port_.descriptor() : -1; }
  // Follows the client: opening and closing the port, the rate it sets. Returns whether a client
  // has the port open.
  bool follow_client();
  // Puts the bytes the client has written onto the station's line.
  void take_client_bytes();
  // Hands the client what has left the station's line by now.
  void forward_station_bytes();
  // When the next byte for the client will have left the line; kNever if none is under way.
  sim::Instant next_due() const;

 private:
  int station_baud() const;
  sim::Cycles station_bit_time() const;
  bool rates_differ() const { return client_baud_ != station_baud(); }
  void deliver_decoded_input();

  sim::Board& board_;
  EventLog& log_;
  LineClock line_clock_;
  PtyPort port_;
  bool connected_ = false;
  int client_baud_ = 9600;
  size_t forwarded_ = 0;                    // station bytes handled so far
  std::optional<sim::Instant> last_write_;  // when the last of them went to the client
  bool told_marks_doubled_ = false;
  // Set while the client's rate differs from the station's.
  std::optional<SerialLineDecoder> to_client_;
  std::optional<SerialLineDecoder> to_station_;
  sim::Instant client_line_free_{};
};

}  // namespace evse
