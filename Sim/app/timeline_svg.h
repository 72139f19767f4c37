// One picture of a whole run, drawn from its event log as SVG, time along the bottom: for each gun
// its pilot voltage (the square wave's envelope, or the level while it rests), the adopted state,
// the square wave on or off, the relay and the light's colours; the buzzer; the inputs; the serial
// traffic as labelled marks; each expectation as a marker with its line. An overview shows the
// whole run (a light that blinks faster than the picture resolves shows paler); panels below zoom
// into the moments where things change.
#pragma once

#include <string>
#include <vector>

#include "event_log.h"

namespace evse {

// `events` is the run's log in time order (EventLog::printed); `end` the instant the run ended.
std::string timeline_svg(const std::vector<Event>& events, sim::Instant end,
                         const std::string& title);

}  // namespace evse
