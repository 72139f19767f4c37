// The processes that carry one run while it is debugged backwards. Going back wakes a copy of
// the process made earlier, which takes the run over; the process the caller started must still
// end with the run's exit status. It waits for the process that ends the run to tell it.
#pragma once

namespace gdb {

class RunLineage {
 public:
  RunLineage() = default;
  ~RunLineage();
  RunLineage(const RunLineage&) = delete;
  RunLineage& operator=(const RunLineage&) = delete;

  // Before the first copy is made: the channel the exit status comes back through.
  void prepare();
  // In a copy, once made.
  void became_copy();
  // In a copy that only looks ahead for the present process: the run never ends here.
  void never_ends_run() { looks_ahead_ = true; }
  // This process hands the run over and ends: the first one with the run's exit status once it
  // is told it, any other at once. Its own outputs must be flushed before.
  [[noreturn]] void hand_over();
  // The run ends here with `status`: the first process is told it (its outputs flushed first, so
  // that whoever waits for the first process finds them whole). Returns `status`; a copy that
  // only looked ahead ends without telling.
  int finish(int status);

 private:
  bool copy_ = false;
  bool looks_ahead_ = false;
  int status_read_ = -1;
  int status_write_ = -1;
};

}  // namespace gdb
