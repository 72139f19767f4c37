// A GDB remote-protocol server on the emulated chip: gdb-multiarch (or an editor's debugger
// through it) connects over TCP and debugs the shipped image while the board runs around it.
// It serves from inside the core's halt, on the simulator's own thread: while a client holds
// the core halted, the whole board waits and virtual time stands still.
//
// A client that detaches (`D`) or disconnects leaves the run going on to its end without stop
// points, as without a debugger; `kill` (`k`) ends the run at once.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "emu/debugger.h"
#include "emu/soc.h"
#include "listen_address.h"
#include "rsp.h"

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

class Server final : public emu::Debugger {
 public:
  // Listens at once (throws std::runtime_error if it cannot); the first halt waits for a client.
  Server(const ServerAddress& address, emu::Soc& soc, Monitor monitor);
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
  Next handle(const std::string& packet);
  std::string stop_reply(const emu::Halt& halt) const;
  std::string read_registers() const;
  std::string write_registers(std::string_view hex);
  std::string read_memory(std::string_view arguments);
  std::string write_memory(std::string_view arguments);
  std::string stop_point(std::string_view arguments, bool on);
  std::string monitor(std::string_view hex_command);
  std::string features(std::string_view arguments) const;
  std::optional<Incoming> receive(bool wait);
  void send(const std::string& payload);
  void accept_client();
  void resumed();
  void drop_client();

  emu::Soc& soc_;
  Monitor monitor_;
  std::function<void()> on_resume_;
  int listener_ = -1;
  int client_ = -1;
  int port_ = 0;
  PacketReader reader_;
  std::string last_sent_;
  emu::Halt last_halt_;
  bool running_ = false;  // the client waits for a stop reply
};

}  // namespace gdb
