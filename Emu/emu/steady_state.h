// Two moments of the emulated chip compared as seen from each one's own time, for the
// steady-state skip: when the chip stands at a later moment exactly as it stood at an earlier
// one, instants taken relative to now, the stretch between them repeats for as long as nothing
// from outside acts.
#pragma once

#include <cstdint>
#include <span>

#include "emu/snapshot.h"

namespace emu {

// Whether `later` is `earlier` again as seen from each one's time. Instants (event times, the
// timers' and the tick's schedules, the watchdog's reload, a pin's last change) compare relative
// to their snapshot's time, but for one that both hold alike from before `earlier` (a flag that
// came ready at the start-up), which compares as it is; the harness's own instants (a power cut,
// a refresh stall) compare as they are. What only counts is left out: instructions, exceptions
// taken, passes and skipped passes, the jumps, the idle skip's pass numbers, and the RAM words
// at `counting_words` (the firmware's millisecond count).
bool same_from_now(const Snapshot& earlier, const Snapshot& later,
                   std::span<const uint32_t> counting_words = {});

// How a chip that stood at `anchor` and stands as it did again at `now` (same_from_now) moves
// over `repeats` more repeats of that stretch: every instant that stands relative to now where
// the anchor's stood moves by the time they take; the others stay. The counters are the chip's
// to grow.
void move_instants(ModelStates& now, const ModelStates& anchor, Instant now_at, Instant anchor_at,
                   Cycles by);
void move_instants(SocState& now, const SocState& anchor, Cycles by);

}  // namespace emu
