// A GDB remote-protocol server on the emulated chip: gdb-multiarch (or an editor's debugger
// through it) connects over TCP and debugs the shipped image while the board runs around it.
// It serves from inside the core's halt, on the simulator's own thread: while a client holds
// the core halted, the whole board waits and virtual time stands still.
//
// A client that detaches (`D`) or disconnects leaves the run going on to its end without stop
// points, as without a debugger; `kill` (`k`) ends the run at once.
//
// Reverse execution (`bs`, `bc`; in a single-threaded run only): checkpoints of the whole
// process are taken as the run goes, and going back wakes the newest one before the instant
// wanted, which replays the run to it and takes the client over (see checkpoints.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "checkpoints.h"
#include "emu/debugger.h"
#include "emu/soc.h"
#include "listen_address.h"
#include "output_gate.h"
#include "rsp.h"
#include "run_lineage.h"

namespace gdb {

using ServerAddress = sim::ListenAddress;

inline ServerAddress parse_server_address(const std::string& text) {
  return sim::parse_listen_address(text, "--gdb");
}

// The client killed the run.
class RunKilled : public std::runtime_error {
 public:
  RunKilled() : std::runtime_error("the debugger killed the run") {}
};

// What `monitor` commands show of the board beyond the core.
struct Monitor {
  std::function<std::string()> status;  // the board's state, one line per part
};

// Going backwards: the processes that carry the run, and what a replay must not write twice.
struct Reverse {
  RunLineage& lineage;
  std::vector<ReplayedOutput*> outputs;
  uint64_t spacing = uint64_t{1} << 20;  // instructions between checkpoints as the run goes
  size_t budget = 32;                    // checkpoints kept at most
};

class Server final : public emu::Debugger {
 public:
  // Listens at once (throws std::runtime_error if it cannot); the first halt waits for a client.
  // Without `reverse` the client is refused reverse execution.
  Server(const ServerAddress& address, emu::Soc& soc, Monitor monitor,
         std::optional<Reverse> reverse = std::nullopt);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // Called whenever the core goes on after a halt (a live session paces itself from there).
  void set_on_resume(std::function<void()> on_resume) { on_resume_ = std::move(on_resume); }
  // The run ended with this exit status: a client waiting for the core to stop is told the
  // program exited, and the connection closes.
  void finish(int exit_status);

  void halted(const emu::Halt& halt) override;
  bool halt_requested() override;

 private:
  enum class Next { Serve, Resume, Detach };
  // Serving the client; replaying the run to an earlier instant, to serve there; or looking at
  // a stretch of it for the stop points' hits, to tell the present process.
  enum class Mode { Serving, Replaying, LookingAhead };
  struct StopPoint {
    uint32_t type;
    uint32_t address;
    uint32_t length;
    friend bool operator==(const StopPoint&, const StopPoint&) = default;
  };
  Next handle(const std::string& packet);
  Next resume(char kind, std::string_view rest);
  std::string stop_reply(const emu::Halt& halt) const;
  std::string read_registers() const;
  std::string write_registers(std::string_view hex);
  std::string read_memory(std::string_view arguments);
  std::string write_memory(std::string_view arguments);
  std::string stop_point(std::string_view arguments, bool on);
  void place(const StopPoint& point, bool on);
  std::string monitor(std::string_view hex_command);
  std::string features(std::string_view arguments) const;
  std::optional<Incoming> receive(bool wait);
  void send(const std::string& payload);
  void accept_client();
  void resumed();
  void drop_client();
  // Reverse execution (reverse.cpp).
  Next reverse_step();
  Next reverse_continue();
  // Whether the client sent Ctrl-C (read without waiting; other bytes are kept or dropped as
  // while the core runs).
  bool interrupted();
  // Whether there is a past to go back to; if not, the client is answered why.
  bool past_to_go_to();
  // Hands the run over to a checkpoint that replays it to `target` and answers `reply` there;
  // returns only if no checkpoint can.
  void go_back(uint64_t target, const std::string& reply);
  std::optional<Wake> checkpoint_at(uint64_t count);
  void woken(const Wake& wake);
  // A halt in a replay or look ahead: true where the client is to be served.
  bool replay_halted(const emu::Halt& halt);
  void set_stop_points(const std::vector<StopPoint>& wanted);
  // The client changed the chip: the history before does not lead here.
  void history_changed(const char* what);
  void refuse_reverse();
  std::string history_lines() const;
  std::string pin_lines() const;

  emu::Soc& soc_;
  Monitor monitor_;
  std::function<void()> on_resume_;
  int listener_ = -1;
  int client_ = -1;
  int port_ = 0;
  PacketReader reader_;
  std::string last_sent_;
  emu::Halt last_halt_;
  bool running_ = false;                // the client waits for a stop reply
  std::vector<StopPoint> stop_points_;  // as the client set them
  std::optional<Reverse> reverse_;
  std::unique_ptr<Checkpoints> checkpoints_;
  Mode mode_ = Mode::Serving;
  std::string arrival_reply_;
  std::vector<StopPoint> arrival_stop_points_;
  std::optional<std::pair<uint64_t, std::string>> look_ahead_hit_;
  int look_ahead_channel_ = -1;
};

}  // namespace gdb
