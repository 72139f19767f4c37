// Reverse execution: the server's side of the checkpoints. A step back replays from the newest
// checkpoint before the instant one instruction earlier; a continue back first looks at each
// stretch between checkpoints, newest first, for the last hit of a stop point, then replays to it.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "gdb_server.h"
#include "wire.h"

namespace gdb {
namespace {

// The answers that tell the client where a backward run stopped.
const std::string kStepped = "S05";
const std::string kHistoryBegins = "T05replaylog:begin;";
const std::string kBreakpointHit = "T05swbreak:;";
// Reverse execution refused: EOPNOTSUPP.
const std::string kRefused = "E5F";

}  // namespace

void Server::refuse_reverse() {
  // The explanation goes out as console text in an `O` packet, hex-coded, ahead of the error that
  // answers the request.
  send("O" + to_hex(std::string_view(
                 "reverse execution needs a run of a scenario (evse-sim run): a live run takes "
                 "its input as it comes and cannot be replayed\n")));
  send(kRefused);
}

bool Server::past_to_go_to() {
  if (!checkpoints_) {
    refuse_reverse();
    return false;
  }
  // Past this check the count lies above the oldest checkpoint's, so `now - 1` in reverse_step()
  // cannot wrap below zero and still has a checkpoint at or before it.
  if (checkpoints_->empty() || soc_.debug_instructions() <= checkpoints_->list().front().count) {
    send(kHistoryBegins);
    return false;
  }
  return true;
}

Server::Next Server::reverse_step() {
  if (!past_to_go_to()) {
    return Next::Serve;
  }
  const uint64_t now = soc_.debug_instructions();
  go_back(now - 1, kStepped);
  send(kRefused);
  return Next::Serve;
}

namespace {

// A template because StopPoint is private to Server: a free function cannot name it, but the
// members that call this supply the type.
template <typename StopPoint>
void write_stop_points(WireWriter& out, const std::vector<StopPoint>& points) {
  out.number(points.size());
  for (const StopPoint& p : points) {
    out.number(p.type).number(p.address).number(p.length);
  }
}

template <typename StopPoint>
std::vector<StopPoint> read_stop_points(WireReader& in) {
  std::vector<StopPoint> points;
  const uint64_t count = in.number();
  for (uint64_t i = 0; i < count && in.ok(); ++i) {
    const auto type = static_cast<uint32_t>(in.number());
    const auto address = static_cast<uint32_t>(in.number());
    const auto length = static_cast<uint32_t>(in.number());
    points.push_back({type, address, length});
  }
  return points;
}

}  // namespace

// With checkpoints at 0, 100 and 200 and the core at 250, the looks cover 200 to 250, then 100 to
// 200, then 0 to 100. A hit at 150 ends the search after the second look, and go_back(150) then
// replays from the checkpoint at 100.
Server::Next Server::reverse_continue() {
  if (!past_to_go_to()) {
    return Next::Serve;
  }
  const uint64_t now = soc_.debug_instructions();
  // Each stretch from a checkpoint to the next (the newest: to now), newest first, until one
  // holds a hit.
  std::optional<std::pair<uint64_t, std::string>> hit;
  uint64_t end = now;
  for (size_t i = checkpoints_->list().size(); i-- > 0 && !hit;) {
    const uint64_t start = checkpoints_->list()[i].count;
    // A checkpoint taken at the present instant has an empty stretch. Without stop points nothing
    // can hit, so each stretch is skipped and the run goes back to the oldest checkpoint.
    if (start >= end || stop_points_.empty()) {
      continue;
    }
    WireWriter message;
    message.number(end);
    write_stop_points(message, stop_points_);
    if (!checkpoints_->wake(i, Wake::Kind::LookAhead, message.bytes())) {
      continue;  // gone: the one before covers its stretch
    }
    // The client is watched while the copy runs: Ctrl-C or a lost connection gives up the look.
    const auto answer =
        checkpoints_->answer(i, client_, [this] { return interrupted() || client_ < 0; });
    if (answer.kind == Checkpoints::Answer::Kind::Interrupted) {
      // The core has not moved: it stops where it was, as after Ctrl-C going forward.
      send(client_ >= 0 ? "S02" : kRefused);
      return Next::Serve;
    }
    if (answer.kind == Checkpoints::Answer::Kind::Lost) {
      std::cerr << "gdb: a look back at the run failed" << std::endl;
      send(kRefused);
      return Next::Serve;
    }
    WireReader in(answer.bytes);
    // The answer is 0 for no hit, or 1 followed by the instruction count and the stop reply, as
    // replay_halted() writes it.
    if (in.number() != 0) {
      const uint64_t count = in.number();
      hit.emplace(count, in.text());
    }
    // The next older look ends where this one began, so no stretch is run twice.
    end = start;
  }
  if (!hit) {
    hit.emplace(checkpoints_->list().front().count, kHistoryBegins);
  }
  go_back(hit->first, hit->second);
  send(kRefused);
  return Next::Serve;
}

// The message holds the target, the reply, one shown count per output, the stop points and the
// client's unread bytes. woken() reads them back in this order, so the two must change together.
void Server::go_back(uint64_t target, const std::string& reply) {
  checkpoints_->drop_after(target);
  WireWriter message;
  message.number(target).text(reply);
  for (ReplayedOutput* output : reverse_->outputs) {
    // The copy suppresses everything up to the shown count, so bytes counted but still buffered
    // here have to be written out first.
    output->flush();
    message.number(output->shown());
  }
  write_stop_points(message, stop_points_);
  message.text(reader_.buffered());
  for (;;) {
    // A failed wake leads to another try. This relies on the failure taking that checkpoint off
    // the list; otherwise the same one would be found again.
    const auto newest = checkpoints_->newest_at_or_before(target);
    if (!newest) {
      std::cerr << "gdb: no checkpoint left before the instant wanted" << std::endl;
      return;
    }
    if (checkpoints_->wake(*newest, Wake::Kind::Resume, message.bytes())) {
      break;
    }
  }
  // The woken copy serves the client from now on.
  checkpoints_->release();
  // Callers take a return from go_back() as failure and send a refusal, so after a successful
  // hand-over control must not come back to them.
  reverse_->lineage.hand_over();
}

std::optional<Wake> Server::checkpoint_at(uint64_t count) {
  // Buffered bytes have already passed their gate, so a copy taken with them in its buffers would
  // write them a second time.
  for (ReplayedOutput* output : reverse_->outputs) {
    output->flush();
  }
  return checkpoints_->take(count, soc_.now());
}

void Server::woken(const Wake& wake) {
  WireReader in(wake.message);
  if (wake.kind == Wake::Kind::LookAhead) {
    const uint64_t until = in.number();
    const auto wanted = read_stop_points<StopPoint>(in);
    // A look ahead only searches, so its outputs are silenced before the core moves.
    for (ReplayedOutput* output : reverse_->outputs) {
      output->silence();
    }
    set_stop_points(wanted);
    mode_ = Mode::LookingAhead;
    reverse_->lineage.never_ends_run();
    look_ahead_channel_ = wake.reply_channel;
    look_ahead_hit_.reset();
    // Reaching `until` halts the core with reason Reached, which is where replay_halted() sends
    // the answer.
    soc_.halt_at_instruction(until);
    return;
  }
  const uint64_t target = in.number();
  arrival_reply_ = in.text();
  for (ReplayedOutput* output : reverse_->outputs) {
    // Counts are matched to outputs by position, so both processes need the same list in the same
    // order.
    output->show_beyond(in.number());
  }
  arrival_stop_points_ = read_stop_points<StopPoint>(in);
  const std::string pending = in.text();
  // What the reader held when the checkpoint was taken is out of date. The bytes left unread by
  // the process that handed over replace it, so client packets are neither lost nor handled twice.
  reader_ = PacketReader{};
  reader_.feed(std::span<const char>(pending.data(), pending.size()));
  // No stop on the way: the replay runs straight to its instant.
  set_stop_points({});
  mode_ = Mode::Replaying;
  // The client is still waiting for the stop reply to its backward request.
  running_ = true;
  soc_.halt_at_instruction(target);
}

bool Server::replay_halted(const emu::Halt& halt) {
  const uint64_t count = soc_.debug_instructions();
  if (mode_ == Mode::LookingAhead) {
    switch (halt.reason) {
      case emu::HaltReason::Breakpoint:
        // A later hit replaces an earlier one, so at the end of the stretch the last hit remains,
        // which is the first one met going backwards. A watchpoint that halts at count 151 is kept
        // as 150.
        look_ahead_hit_.emplace(count, kBreakpointHit);
        break;
      case emu::HaltReason::Watchpoint:
        // Backwards, a watchpoint stops before the instruction that made the access.
        look_ahead_hit_.emplace(count - 1, stop_reply(halt));
        break;
      case emu::HaltReason::Reached: {
        WireWriter answer;
        answer.number(look_ahead_hit_ ? 1 : 0);
        if (look_ahead_hit_) {
          answer.number(look_ahead_hit_->first).text(look_ahead_hit_->second);
        }
        // The copy's work ends with this answer. It leaves through _exit, so no destructors or
        // exit handlers run on state copied from the serving process.
        send_message(look_ahead_channel_, 0, answer.bytes());
        ::_exit(0);
      }
      default:
        break;
    }
    return false;
  }
  // Other halts on the way to the target are passed over.
  if (halt.reason != emu::HaltReason::Reached) {
    return false;
  }
  set_stop_points(arrival_stop_points_);
  mode_ = Mode::Serving;
  return true;
}

void Server::set_stop_points(const std::vector<StopPoint>& wanted) {
  // The old points come off before the new ones go on: in the other order, a point in both lists
  // would end up removed.
  for (const StopPoint& p : stop_points_) {
    place(p, false);
  }
  stop_points_ = wanted;
  for (const StopPoint& p : stop_points_) {
    place(p, true);
  }
}

void Server::history_changed(const char* what) {
  if (!checkpoints_ || checkpoints_->empty()) {
    return;
  }
  // A replay repeats the run but not the client's change, so from an older checkpoint it would
  // arrive at a different state.
  checkpoints_->clear();
  std::cerr << "gdb: " << what << ": the run before no longer leads here; reverse execution "
            << "reaches back to this instant from now on" << std::endl;
}

std::string Server::history_lines() const {
  if (!checkpoints_) {
    return "no reverse execution in a live run\n";
  }
  char line[160];
  std::string text;
  std::snprintf(line, sizeof line,
                "now: instruction %llu at %.6f s; %zu checkpoints (at most %zu, every %llu "
                "instructions as the run goes)\n",
                static_cast<unsigned long long>(soc_.debug_instructions()),
                sim::seconds(soc_.now()), checkpoints_->list().size(), reverse_->budget,
                static_cast<unsigned long long>(reverse_->spacing));
  text += line;
  for (const Checkpoints::Checkpoint& c : checkpoints_->list()) {
    std::snprintf(line, sizeof line, "checkpoint: instruction %llu at %.6f s, process %d\n",
                  static_cast<unsigned long long>(c.count), sim::seconds(c.at),
                  static_cast<int>(c.pid));
    text += line;
  }
  return text;
}

std::string Server::pin_lines() const {
  // Indexed by port number, so it needs a letter for each of the kPortCount ports, in the order of
  // sim::Port.
  static constexpr char kPorts[] = {'A', 'B', 'C', 'D', 'F'};
  std::string text;
  for (int port = 0; port < sim::kPortCount; ++port) {
    text += std::string("P") + kPorts[port] + " ";
    for (uint8_t n = 0; n < 16; ++n) {
      const sim::PinState state = soc_.pin(sim::PinId{static_cast<sim::Port>(port), n});
      // Pin 0 comes first, and a pin neither low nor high shows as Z: pin 0 low, pin 1 high and
      // the rest undriven gives `LHZZ` and so on.
      text += state == sim::PinState::Low ? 'L' : state == sim::PinState::High ? 'H' : 'Z';
    }
    text += '\n';
  }
  return text;
}

}  // namespace gdb
