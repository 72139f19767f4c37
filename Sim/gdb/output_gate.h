// What a replay must not write twice. Going back in a run replays it from an earlier copy of the
// process, which writes again what the run already wrote (the event log, the waveform, the flash
// file); the run is deterministic, so its outputs are the same stream each time and a count
// tells how far they were shown. A gate passes only what lies beyond the furthest point shown.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <streambuf>
#include <vector>

namespace gdb {

// A stream's count of what went through it and of what was shown.
class ReplayedOutput {
 public:
  virtual ~ReplayedOutput() = default;
  // How far this stream was shown, in this process or by one it was copied from or to.
  uint64_t shown() const { return shown_; }
  // A replay shows nothing up to `shown`; silence() shows nothing at all (a look ahead).
  void show_beyond(uint64_t shown) { shown_ = std::max(shown_, shown); }
  void silence() { shown_ = std::numeric_limits<uint64_t>::max(); }
  // Writes what is buffered, before the process is copied.
  virtual void flush() = 0;

 protected:
  // Counts `n` more units; returns how many of them are beyond what was shown.
  uint64_t pass(uint64_t n);

 private:
  uint64_t position_ = 0;
  uint64_t shown_ = 0;
};

// Bytes to a stream buffer (standard output, a file).
class OutputGate final : public std::streambuf, public ReplayedOutput {
 public:
  explicit OutputGate(std::streambuf* target) : target_(target) {}
  void flush() override { target_->pubsync(); }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* bytes, std::streamsize n) override;
  int sync() override { return target_->pubsync(); }

 private:
  std::streambuf* target_;
};

// Whole writes (each rewrite of the flash file): true for one to be done.
class WriteGate final : public ReplayedOutput {
 public:
  bool may_write() { return pass(1) == 1; }
  void flush() override {}
};

// Streams routed through gates for as long as this lives (it outlives their writers), and the
// gate of the flash file's rewrites.
class GatedOutputs {
 public:
  GatedOutputs() = default;
  ~GatedOutputs();
  GatedOutputs(const GatedOutputs&) = delete;
  GatedOutputs& operator=(const GatedOutputs&) = delete;

  // A stream that outlives these gates, put back to its own buffer at the end.
  void route(std::ostream& stream);
  // A stream that dies first, with its writer: never touched again after the run.
  void route_dying_first(std::ostream& stream);
  WriteGate& flash_writes() { return flash_writes_; }
  std::vector<ReplayedOutput*> all();

 private:
  struct Routed {
    std::ostream* stream;
    std::streambuf* original;
    std::unique_ptr<OutputGate> gate;
    bool put_back;
  };
  std::vector<Routed> routed_;
  WriteGate flash_writes_;
};

}  // namespace gdb
