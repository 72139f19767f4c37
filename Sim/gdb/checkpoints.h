// Checkpoints of the whole simulator: frozen copies of the process (fork), each made at an
// instruction count of the run and waiting on a channel of its own. The run is deterministic,
// so a copy woken later and run forward to a count arrives at the state the run had there, byte
// for byte, with the board around the chip. Only for a single-threaded process (`run` mode).
//
// Woken to resume, a checkpoint makes a further copy of itself that takes the run over, and
// stays to be woken again; woken to look ahead, it makes a copy that runs forward to tell the
// present process what it saw there (and ends).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "run_lineage.h"
#include "sim/clock.h"

namespace gdb {

struct Wake {
  enum class Kind : uint8_t { Resume, LookAhead };
  Kind kind = Kind::Resume;
  std::string message;     // from the process that woke the checkpoint
  int reply_channel = -1;  // for a look ahead: where its answer goes
};

class Checkpoints {
 public:
  struct Checkpoint {
    uint64_t count = 0;  // the instant: instructions run since the debugger came
    sim::Instant at{};   // the same instant in virtual time
    int channel = -1;
    pid_t pid = 0;
  };

  // `spacing`: instructions between two checkpoints taken as the run goes; at most `budget`
  // are kept, thinned so that their spacing grows with their age.
  Checkpoints(RunLineage& lineage, uint64_t spacing, size_t budget);
  ~Checkpoints();
  Checkpoints(const Checkpoints&) = delete;
  Checkpoints& operator=(const Checkpoints&) = delete;

  bool empty() const { return list_.empty(); }
  const std::vector<Checkpoint>& list() const { return list_; }
  // Whether one is due at `count` as the run goes.
  bool due(uint64_t count) const { return list_.empty() || count >= list_.back().count + spacing_; }
  // Freezes a copy of this process as it is now, the instant `count`. In this process returns
  // nothing; in a copy woken later it returns what the copy was woken for.
  std::optional<Wake> take(uint64_t count, sim::Instant at);
  // The newest checkpoint at or before `count`, if any.
  std::optional<size_t> newest_at_or_before(uint64_t count) const;
  // Wakes a checkpoint; false if it is gone (then dropped from the list).
  bool wake(size_t index, Wake::Kind kind, const std::string& message);
  struct Answer {
    enum class Kind : uint8_t { Seen, Interrupted, Lost };
    Kind kind;
    std::string bytes;  // what the look ahead saw
  };
  // The answer of a look ahead begun at `index`. While it runs, `interrupted` is asked each time
  // `interrupt_fd` has something to read; when it says yes the look ahead is ended (Interrupted).
  // Lost: the copy ended without an answer.
  Answer answer(size_t index, int interrupt_fd, const std::function<bool()>& interrupted);
  // Ends every checkpoint after `count`.
  void drop_after(uint64_t count);
  // Ends every checkpoint.
  void clear();
  // Lets go of the checkpoints without ending them (the process hands the run over).
  void release();

 private:
  void drop(size_t index);
  void thin(uint64_t now);

  RunLineage& lineage_;
  uint64_t spacing_;
  size_t budget_;
  std::vector<Checkpoint> list_;
};

// A checkpoint's messages: a kind and bytes, whole or not at all.
bool send_message(int channel, uint8_t kind, const std::string& bytes);
std::optional<std::pair<uint8_t, std::string>> receive_message(int channel);

}  // namespace gdb
