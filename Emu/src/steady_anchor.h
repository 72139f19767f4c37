// Where the emulated chip's steady-state skip looks for the state to come back from.
#pragma once

#include <cstdint>
#include <vector>

#include "emu/snapshot.h"
#include "emu/soc.h"

namespace emu {

struct Soc::Anchor {
  Snapshot state;  // taken at a settled main-loop pass, without the engine's context
  std::vector<int64_t> phases;
  Instant phases_seen{};  // when the models last stood against now as at the anchor
  uint64_t counter_reads = 0;
  Instant limit{};  // the external limit then: a repeat holds no change of it
};

}  // namespace emu
