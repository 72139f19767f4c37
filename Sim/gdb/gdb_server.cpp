/*
 * Serves one debugger client over TCP in GDB's remote protocol and steers an emu::Soc for it. The
 * Soc calls back into the server: halt_requested() is polled while the core runs, and halted()
 * takes over at a stop, answering packets through handle() until one resumes the core or the
 * client leaves. running_ records that the client still waits for a stop reply. With reverse
 * execution on, checkpoints are taken as the run goes, and anything the client changes by hand is
 * reported to history_changed(), because a replay would not repeat it.
 */
#include "gdb_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <system_error>
#include <utility>

#include "emu/memory_map.h"
#include "sim/clock.h"
#include "target_description.h"

namespace gdb {
namespace {

// Signal numbers for the stop replies, printed there as two hex digits: kSigSegv goes out as
// "S0b".
constexpr int kSigInt = 2;
constexpr int kSigTrap = 5;
constexpr int kSigSegv = 11;

// Two upper-case hex digits after the E: 22 gives "E16", 14 gives "E0E".
std::string error_reply(int code) {
  char text[8];
  std::snprintf(text, sizeof text, "E%02X", code);
  return text;
}
// EINVAL for a malformed packet, EFAULT for memory that is not there.
const std::string kBadPacket = error_reply(22);
const std::string kNoMemory = error_reply(14);

// Reads errno, so call it straight after the failing call, before anything else can overwrite it.
[[noreturn]] void system_failure(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// Attaching to the Soc comes last, so a constructor that throws leaves no pointer to a dead server
// behind. The destructor does not run in that case either, which is why a failed listener is
// closed by hand below.
Server::Server(const ServerAddress& address, emu::Soc& soc, Monitor monitor,
               std::optional<Reverse> reverse)
    : soc_(soc), monitor_(std::move(monitor)), reverse_(std::move(reverse)) {
  if (reverse_) {
    // Stays null without reverse execution; the other methods test the pointer before they use it.
    checkpoints_ =
        std::make_unique<Checkpoints>(reverse_->lineage, reverse_->spacing, reverse_->budget);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(address.port);
  if (getaddrinfo(address.host.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
    throw std::runtime_error("--gdb: cannot resolve the address " + address.host);
  }
  listener_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a new run bind the port while connections of an earlier one still linger in TIME_WAIT.
  const int yes = 1;
  const bool bound =
      listener_ >= 0 && ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0 &&
      ::bind(listener_, found->ai_addr, found->ai_addrlen) == 0 && ::listen(listener_, 1) == 0;
  freeaddrinfo(found);
  if (!bound) {
    // The text is fetched before the close below, which may set errno itself.
    const std::string why = std::strerror(errno);
    if (listener_ >= 0) {
      ::close(listener_);
    }
    throw std::runtime_error("--gdb: cannot listen on " + address.host + ":" + service + ": " +
                             why);
  }
  // Asks the system which port was really bound: with port 0 it picks a free one, and port_ must
  // hold that one for the message to the user. sockaddr_storage has room for either address
  // family.
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length);
  port_ = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  soc_.attach_debugger(this);
}

// Detaches first, so the Soc cannot call a server that is being taken apart; drop_client() then
// ends the checkpoints along with the connection.
Server::~Server() {
  soc_.attach_debugger(nullptr);
  drop_client();
  if (listener_ >= 0) {
    ::close(listener_);
  }
}

// Blocks until a client connects; the virtual time stands still meanwhile, as this is called from
// within a halt.
void Server::accept_client() {
  client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client_ < 0) {
    system_failure("gdb: accepting a client");
  }
  // The protocol is a rapid exchange of tiny packets; without this, Nagle's algorithm could hold
  // each one back for an acknowledgement.
  const int yes = 1;
  ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  std::cerr << "gdb: client connected" << std::endl;
}

// Can be called repeatedly: with no client it only clears running_ and the checkpoints.
void Server::drop_client() {
  if (client_ >= 0) {
    // Copies of this process made for going back hold the connection too: it ends for them all.
    ::shutdown(client_, SHUT_RDWR);
    ::close(client_);
    client_ = -1;
  }
  running_ = false;
  if (checkpoints_) {
    checkpoints_->clear();  // no one to go back for
  }
}

// Ends the session with the run. The exit reply goes out only while the client waits for a stop,
// since a halted client has asked nothing that it would answer. Only the low byte is sent: status
// 3 gives "W03", 256 gives "W00".
void Server::finish(int exit_status) {
  if (mode_ == Mode::LookingAhead) {
    ::_exit(1);  // the run ended before the instant looked for: no answer, and no end of it here
  }
  if (client_ >= 0 && running_) {
    char reply[8];
    std::snprintf(reply, sizeof reply, "W%02x", exit_status & 0xFF);
    send(reply);
  }
  soc_.attach_debugger(nullptr);
  drop_client();
}

// Frames the payload and keeps the framed bytes in last_sent_ for a repeat on a Nack. A failed
// connection is not reported to the caller: the client is dropped, and the next receive() finds it
// gone.
void Server::send(const std::string& payload) {
  last_sent_ = frame(payload);
  const char* data = last_sent_.data();
  size_t left = last_sent_.size();
  while (left > 0 && client_ >= 0) {
    // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE would end the
    // whole simulator. A short write is normal, so the loop goes on with the rest.
    const ssize_t n = ::send(client_, data, left, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      drop_client();
      return;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

// Returns the next parsed item. Without wait, nothing back may just mean that no complete item has
// arrived; with wait, it means the connection is gone or polling failed.
std::optional<Incoming> Server::receive(bool wait) {
  for (;;) {
    // Buffered items come before the socket: one recv can bring several packets, and poll would
    // not report those already read.
    if (auto incoming = reader_.next()) {
      return incoming;
    }
    if (client_ < 0) {
      return std::nullopt;
    }
    pollfd p{client_, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait ? -1 : 0);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return std::nullopt;
    }
    char buffer[4096];
    const ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
    // Zero is an orderly close, a negative value an error; both end the session and detach the
    // server, so the core is no longer held up by it.
    if (n <= 0) {
      std::cerr << "gdb: client disconnected; the run goes on without it" << std::endl;
      drop_client();
      soc_.attach_debugger(nullptr);
      return std::nullopt;
    }
    reader_.feed(std::span<const char>(buffer, static_cast<size_t>(n)));
  }
}

// Decides whether the core stops here, and also takes the checkpoints that are due. The very first
// one is not made here but in resume(), hence the test for an empty list.
bool Server::halt_requested() {
  if (mode_ != Mode::Serving) {
    return false;  // a replay runs to its instant; the client waits for it
  }
  // Inside the instruction hook, before the count moves on: the next instant is the one after.
  const uint64_t next = soc_.debug_instructions() + 1;
  if (checkpoints_ && client_ >= 0 && !checkpoints_->empty() && checkpoints_->due(next)) {
    // This returns in more than one process: the one that made the checkpoint gets nothing and
    // carries on below, while a copy woken later gets its errand and must not look for interrupts
    // first.
    if (const auto wake = checkpoint_at(next)) {
      woken(*wake);
      return false;
    }
  }
  return interrupted();
}

// Reads what has arrived without waiting. Items before an interrupt are passed over; those after
// it stay in the reader for the serving loop in halted().
bool Server::interrupted() {
  while (auto incoming = receive(false)) {
    if (std::holds_alternative<Interrupt>(*incoming)) {
      return true;
    }
  }
  return false;
}

// Runs the session from a stop until the core may go on; returning from here is what lets it
// continue.
void Server::halted(const emu::Halt& halt) {
  std::string reply = stop_reply(halt);
  if (mode_ != Mode::Serving) {
    // During a replay most of the work is to decide whether this halt is the one looked for. If
    // not, the core goes on unseen by the client; if so, the reply prepared for the arrival
    // replaces the ordinary one.
    if (!replay_halted(halt)) {
      return;
    }
    reply = std::exchange(arrival_reply_, {});
  }
  last_halt_ = halt;
  // On attaching, no stop reply is sent, as the client asks for it itself with '?'. Later halts
  // are reported only when a resume is still unanswered.
  if (halt.reason == emu::HaltReason::Attached) {
    std::cerr << "gdb: waiting for a client on port " << port_ << std::endl;
    accept_client();
  } else if (running_) {
    send(reply);
  }
  running_ = false;
  for (;;) {
    const auto incoming = receive(true);
    if (!incoming) {
      resumed();
      return;  // disconnected: the run goes on
    }
    if (std::holds_alternative<BadPacket>(*incoming)) {
      ::send(client_, "-", 1, MSG_NOSIGNAL);
      continue;
    }
    if (std::holds_alternative<Nack>(*incoming)) {
      // last_sent_ is already framed, so it goes out raw; send() would frame it a second time.
      const std::string again = last_sent_;
      ::send(client_, again.data(), again.size(), MSG_NOSIGNAL);
      continue;
    }
    if (std::holds_alternative<Interrupt>(*incoming)) {
      continue;  // already halted
    }
    ::send(client_, "+", 1, MSG_NOSIGNAL);
    // The acknowledgement went out just above, so it precedes any reply that handle() sends.
    switch (handle(std::get<Packet>(*incoming).payload)) {
      case Next::Serve:
        break;
      case Next::Resume:
        running_ = true;
        resumed();
        return;
      case Next::Detach:
        soc_.attach_debugger(nullptr);
        drop_client();
        std::cerr << "gdb: client detached; the run goes on without it" << std::endl;
        resumed();
        return;
    }
  }
}

void Server::resumed() {
  if (on_resume_) {
    on_resume_();
  }
}

// A write watchpoint hit at 0x20000010 gives "T05watch:20000010;". Attaching, a step and an
// arrival have no detail to add and share the plain trap, "S05".
std::string Server::stop_reply(const emu::Halt& halt) const {
  char text[64];
  switch (halt.reason) {
    case emu::HaltReason::Breakpoint:
      return "T05swbreak:;";
    case emu::HaltReason::Watchpoint: {
      const char* kind = halt.watch == emu::WatchKind::Write  ? "watch"
                         : halt.watch == emu::WatchKind::Read ? "rwatch"
                                                              : "awatch";
      std::snprintf(text, sizeof text, "T05%s:%x;", kind, halt.data_address);
      return text;
    }
    case emu::HaltReason::Interrupted:
      std::snprintf(text, sizeof text, "S%02x", kSigInt);
      return text;
    case emu::HaltReason::Fault:
      std::snprintf(text, sizeof text, "S%02x", kSigSegv);
      return text;
    case emu::HaltReason::Attached:
    case emu::HaltReason::Step:
    case emu::HaltReason::Reached:
      break;
  }
  std::snprintf(text, sizeof text, "S%02x", kSigTrap);
  return text;
}

// Answers one packet and says what the serving loop does next. Commands that let the core run get
// no reply here: the next stop is their reply. An empty packet becomes kind '\0' and ends in the
// default case.
Server::Next Server::handle(const std::string& packet) {
  const char kind = packet.empty() ? '\0' : packet.front();
  const std::string_view rest = std::string_view(packet).substr(packet.empty() ? 0 : 1);
  switch (kind) {
    case '?':
      send(stop_reply(last_halt_));
      return Next::Serve;
    case 'g':
      send(read_registers());
      return Next::Serve;
    case 'G': {
      // History is touched only if the write took place; a rejected packet leaves the checkpoints
      // usable.
      const std::string answer = write_registers(rest);
      if (answer == "OK") {
        history_changed("registers written");
      }
      send(answer);
      return Next::Serve;
    }
    case 'p': {
      // Text that is no number is a bad packet, while a number past the last register gets "E00".
      const auto number = hex_number(rest);
      if (!number || *number >= emu::kDebugRegisterCount) {
        send(number ? std::string("E00") : kBadPacket);
      } else {
        send(register_hex(soc_.debug_register(static_cast<int>(*number))));
      }
      return Next::Serve;
    }
    case 'P': {
      // Without '=' the whole text is taken as the number, but the value stays empty, so the
      // packet is refused.
      const size_t equals = rest.find('=');
      const auto number = hex_number(rest.substr(0, equals));
      const auto value = equals == std::string_view::npos
                             ? std::nullopt
                             : register_from_hex(rest.substr(equals + 1));
      if (!number || !value || *number >= emu::kDebugRegisterCount) {
        send(kBadPacket);
      } else {
        soc_.set_debug_register(static_cast<int>(*number), *value);
        history_changed("a register written");
        send("OK");
      }
      return Next::Serve;
    }
    case 'm':
      send(read_memory(rest));
      return Next::Serve;
    case 'M': {
      const std::string answer = write_memory(rest);
      if (answer == "OK") {
        history_changed("memory written");
      }
      send(answer);
      return Next::Serve;
    }
    case 'b':
      if (rest == "s") {
        return reverse_step();
      }
      if (rest == "c") {
        return reverse_continue();
      }
      send("");
      return Next::Serve;
    case 'Z':
    case 'z':
      send(stop_point(rest, kind == 'Z'));
      return Next::Serve;
    case 's':
    case 'c':
    case 'S':
    case 'C':
      return resume(kind, rest);
    case 'D':
      send("OK");
      return Next::Detach;
    case 'k':
      // No reply is due to a kill. The connection is closed before the exception leaves the server
      // and the emulation.
      drop_client();
      throw RunKilled();
    case 'H':
    case 'T':
      send("OK");  // one thread: the core
      return Next::Serve;
    case 'q':
      if (rest.starts_with("Supported")) {
        // PacketSize is in hex, so 16384 bytes. The reverse features are named only when they
        // exist, as GDB offers its reverse commands on the strength of this list.
        send(std::string("PacketSize=4000;qXfer:features:read+;swbreak+;hwbreak+") +
             (reverse_ ? ";ReverseStep+;ReverseContinue+" : ""));
      } else if (rest.starts_with("Xfer:features:read:")) {
        send(features(rest.substr(19)));
      } else if (rest == "Attached") {
        // Tells GDB that it joined an existing process, so on quitting it detaches instead of
        // killing the run.
        send("1");
      } else if (rest == "C") {
        send("QC1");
      } else if (rest == "fThreadInfo") {
        send("m1");
      } else if (rest == "sThreadInfo") {
        send("l");
      } else if (rest == "Symbol::") {
        send("OK");
      } else if (rest.starts_with("Rcmd,")) {
        send(monitor(rest.substr(5)));
      } else {
        send("");
      }
      return Next::Serve;
    default:
      send("");  // unknown: the protocol's empty reply
      return Next::Serve;
  }
}

// Takes "s", "c" or their signal forms: "S05;8000100" carries signal 05 and resumes at 0x8000100.
// A malformed packet gets its error reply and leaves the core halted.
Server::Next Server::resume(char kind, std::string_view rest) {
  // An address to resume from, after the signal for S and C (which the chip has no use for).
  std::string_view address = rest;
  if (kind == 'S' || kind == 'C') {
    const size_t semicolon = rest.find(';');
    if (!hex_number(rest.substr(0, semicolon))) {
      send(kBadPacket);
      return Next::Serve;
    }
    address = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
  }
  if (!address.empty()) {
    const auto pc = hex_number(address);
    if (!pc) {
      send(kBadPacket);
      return Next::Serve;
    }
    // The new pc is set before the checkpoint below, so that a history begun here starts from it.
    soc_.set_debug_register(emu::kDebugPc, *pc);
    history_changed("the core resumed elsewhere");
  }
  // The history begins where the core first goes on (again, after the client changed it).
  if (checkpoints_ && checkpoints_->empty()) {
    if (const auto wake = checkpoint_at(soc_.debug_instructions())) {
      // A woken copy has its own errand and leaves before the step below, which belongs to the
      // process that took the checkpoint.
      woken(*wake);
      return Next::Resume;
    }
  }
  // Armed after the checkpoint, so the frozen copy does not carry a pending step into its replays.
  if (kind == 's' || kind == 'S') {
    soc_.step_next();
  }
  return Next::Resume;
}

std::string Server::read_registers() const {
  std::string text;
  for (int r = 0; r < emu::kDebugRegisterCount; ++r) {
    text += register_hex(soc_.debug_register(r));
  }
  return text;
}

// All or nothing: every value is parsed before the first register is set, so a bad digit near the
// end changes none.
std::string Server::write_registers(std::string_view hex) {
  if (hex.size() != 8U * emu::kDebugRegisterCount) {
    return kBadPacket;
  }
  std::vector<uint32_t> values;
  for (int r = 0; r < emu::kDebugRegisterCount; ++r) {
    const auto value = register_from_hex(hex.substr(8U * static_cast<size_t>(r), 8));
    if (!value) {
      return kBadPacket;
    }
    values.push_back(*value);
  }
  for (int r = 0; r < emu::kDebugRegisterCount; ++r) {
    soc_.set_debug_register(r, values[static_cast<size_t>(r)]);
  }
  return "OK";
}

namespace {

struct Range {
  uint32_t address;
  uint32_t length;
};

// "ADDR,LENGTH" in hex.
std::optional<Range> parse_range(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) {
    return std::nullopt;
  }
  const auto address = hex_number(text.substr(0, comma));
  const auto length = hex_number(text.substr(comma + 1));
  // The length limit bounds the buffer a client can ask for. The sum is made in 64 bits because
  // 0xFFFFFFFF plus 2 would wrap to 1 in 32; a range ending exactly at 2^32 is still accepted.
  if (!address || !length || *length > 0x10000 ||
      uint64_t{*address} + *length > uint64_t{1} << 32) {
    return std::nullopt;
  }
  return Range{*address, *length};
}

}  // namespace

std::string Server::read_memory(std::string_view arguments) {
  const auto range = parse_range(arguments);
  if (!range) {
    return kBadPacket;
  }
  std::vector<uint8_t> bytes(range->length);
  if (!soc_.debug_read(range->address, bytes)) {
    return kNoMemory;
  }
  // The end of the range is compared, so one that starts below the peripherals and runs into them
  // counts too, while one that ends right at the boundary does not.
  if (uint64_t{range->address} + range->length > emu::kPeripherals) {
    history_changed("a peripheral register read (a read may change it)");
  }
  return to_hex(bytes);
}

// Takes "ADDR,LENGTH:BYTES": "20000000,2:abcd" writes two bytes. The decoded size must match
// LENGTH, so a truncated packet writes nothing.
std::string Server::write_memory(std::string_view arguments) {
  const size_t colon = arguments.find(':');
  const auto range = parse_range(arguments.substr(0, colon));
  const auto bytes =
      colon == std::string_view::npos ? std::nullopt : from_hex(arguments.substr(colon + 1));
  if (!range || !bytes || bytes->size() != range->length) {
    return kBadPacket;
  }
  return soc_.debug_write(range->address, *bytes) ? "OK" : kNoMemory;
}

std::string Server::stop_point(std::string_view arguments, bool on) {
  // TYPE,ADDR,KIND
  const size_t first = arguments.find(',');
  // If the first comma is missing, npos is kept: npos + 1 would wrap to 0 and search from the
  // start.
  const size_t second = first == std::string_view::npos ? first : arguments.find(',', first + 1);
  if (second == std::string_view::npos) {
    return kBadPacket;
  }
  const auto type = hex_number(arguments.substr(0, first));
  const auto address = hex_number(arguments.substr(first + 1, second - first - 1));
  const auto length = hex_number(arguments.substr(second + 1));
  if (!type || !address || !length || *type > 4) {
    return kBadPacket;
  }
  const StopPoint point{*type, *address, *length};
  // Erasing first keeps each point in the list once, however often the client sets it, and is all
  // that removal needs here.
  std::erase(stop_points_, point);
  if (on) {
    stop_points_.push_back(point);
  }
  // A software and a hardware breakpoint at one address are one stop in the core: removing one
  // of them leaves it for the other.
  const auto is_breakpoint = [](const StopPoint& p) { return p.type <= 1; };
  // With types 0 and 1 both set at 0x8000100, removing type 0 finds type 1 still listed, so the
  // core keeps its stop. Watchpoints never match and are always taken out.
  const bool still_wanted =
      is_breakpoint(point) && std::ranges::any_of(stop_points_, [&](const StopPoint& p) {
        return is_breakpoint(p) && p.address == point.address;
      });
  if (on || !still_wanted) {
    place(point, on);
  }
  return "OK";
}

void Server::place(const StopPoint& point, bool on) {
  switch (point.type) {
    case 0:
    case 1:
      soc_.set_breakpoint(point.address, on);
      break;
    case 2:
      soc_.set_watchpoint(point.address, point.length, emu::WatchKind::Write, on);
      break;
    case 3:
      soc_.set_watchpoint(point.address, point.length, emu::WatchKind::Read, on);
      break;
    // Only type 4 gets here, as stop_point() refuses anything higher.
    default:
      soc_.set_watchpoint(point.address, point.length, emu::WatchKind::Access, on);
      break;
  }
}

// The command arrives as hex text. Its output goes out at once in an "O" packet, and the returned
// "OK" then closes the command.
std::string Server::monitor(std::string_view hex_command) {
  const auto bytes = from_hex(hex_command);
  if (!bytes) {
    return kBadPacket;
  }
  std::string command(bytes->begin(), bytes->end());
  while (!command.empty() && (command.back() == ' ' || command.back() == '\n')) {
    command.pop_back();
  }
  std::string answer;
  if (command == "reset") {
    soc_.debug_reset();
    history_changed("the chip reset");
    answer = "chip reset: the core waits at the reset vector\n";
  } else if (command == "time") {
    const sim::Instant now = soc_.now();
    char text[96];
    // 48000000 cycles print as "1.000000 s (48000000 cycles of 48 MHz)".
    std::snprintf(text, sizeof text, "%.6f s (%lld cycles of 48 MHz)\n", sim::seconds(now),
                  static_cast<long long>(now.time_since_epoch().count()));
    answer = text;
  } else if (command == "status") {
    // The status callback is optional, and calling an empty one would throw.
    answer = monitor_.status ? monitor_.status() : "no board status\n";
  } else if (command == "pins") {
    answer = pin_lines();
  } else if (command == "history") {
    answer = history_lines();
  } else if (command == "help" || command.empty()) {
    answer =
        "monitor reset   the chip's system reset; the core waits at the reset vector\n"
        "monitor time    the virtual time\n"
        "monitor status  the board: guns, station, settings\n"
        "monitor pins    every pin of the chip as the board sees it\n"
        "monitor history the checkpoints reverse execution replays from\n";
  } else {
    answer = "unknown monitor command '" + command + "' (monitor help lists them)\n";
  }
  // Console output, then the command's end.
  send("O" + to_hex(answer));
  return "OK";
}

// Serves the description in pieces, "m" meaning that more follows and "l" the last. For a text of
// 1000 bytes, "0,200" gives "m" and 512 bytes, then "200,200" gives "l" and the remaining 488.
std::string Server::features(std::string_view arguments) const {
  // target.xml:OFFSET,LENGTH
  const size_t colon = arguments.find(':');
  if (colon == std::string_view::npos || arguments.substr(0, colon) != "target.xml") {
    return colon == std::string_view::npos ? kBadPacket : error_reply(0);
  }
  const auto range = parse_range(arguments.substr(colon + 1));
  if (!range) {
    return kBadPacket;
  }
  const std::string_view xml = kTargetDescription;
  // An offset at the end is a valid question with an empty last piece; past the end, substr would
  // throw.
  if (range->address >= xml.size()) {
    return "l";
  }
  const std::string_view part = xml.substr(range->address, range->length);
  return (range->address + part.size() >= xml.size() ? "l" : "m") + std::string(part);
}

}  // namespace gdb
