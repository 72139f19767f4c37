// Something besides the terminal that drives a live session and watches it (the web panel): it
// gets a turn between the simulation's steps, on the simulation's thread.
#pragma once

namespace evse {

class LiveSession;

class LiveFrontEnd {
 public:
  virtual ~LiveFrontEnd() = default;
  virtual void turn(LiveSession& session) = 0;
};

}  // namespace evse
