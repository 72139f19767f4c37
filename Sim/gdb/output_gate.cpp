/*
 * Counts what a run writes and lets through only the part past the furthest point already shown.
 * Single characters and blocks both ask pass() first, and suppressed bytes are reported as
 * written, so the writer sees no failure during a replay.
 */
#include "output_gate.h"

#include <algorithm>

namespace gdb {

uint64_t ReplayedOutput::pass(uint64_t n) {
  const uint64_t start = position_;
  position_ += n;
  if (position_ <= shown_) {
    return 0;
  }
  // With 100 shown and the position at 90, a write of 30 ends at 120, and 120 - max(90, 100)
  // leaves 20 new units.
  const uint64_t beyond = position_ - std::max(start, shown_);
  shown_ = position_;
  return beyond;
}

OutputGate::int_type OutputGate::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) {
    return traits_type::not_eof(c);
  }
  if (pass(1) == 0) {
    return c;
  }
  return target_->sputc(traits_type::to_char_type(c));
}

std::streamsize OutputGate::xsputn(const char* bytes, std::streamsize n) {
  const auto beyond = static_cast<std::streamsize>(pass(static_cast<uint64_t>(n)));
  // The new bytes are the block's tail, so the suppressed head is skipped.
  if (beyond > 0 && target_->sputn(bytes + (n - beyond), beyond) != beyond) {
    return n - beyond;
  }
  return n;
}

GatedOutputs::~GatedOutputs() {
  for (Routed& r : routed_) {
    if (r.put_back) {
      r.stream->flush();
      r.stream->rdbuf(r.original);
    }
  }
}

void GatedOutputs::route(std::ostream& stream) {
  auto gate = std::make_unique<OutputGate>(stream.rdbuf());
  Routed routed{&stream, stream.rdbuf(), std::move(gate), true};
  stream.rdbuf(routed.gate.get());
  routed_.push_back(std::move(routed));
}

void GatedOutputs::route_dying_first(std::ostream& stream) {
  route(stream);
  routed_.back().put_back = false;
}

// Each gate is heap-held, so these pointers stay valid when routed_ grows.
std::vector<ReplayedOutput*> GatedOutputs::all() {
  std::vector<ReplayedOutput*> outputs;
  for (Routed& r : routed_) {
    outputs.push_back(r.gate.get());
  }
  outputs.push_back(&flash_writes_);
  return outputs;
}

}  // namespace gdb
