#pragma once
// The signals that ask the agent to stop: SIGTERM (what a service manager sends) and SIGINT
// (Ctrl-C at a terminal, and what an agent sends the young agent it gives up on). They are blocked
// in every thread and taken by one thread of its own, so the stop runs as ordinary code rather
// than in an asynchronous handler. While the process runner waits for a shell or an inherited run
// it ignores SIGINT, as system() does; a SIGINT that arrives then is dropped and reaches the child
// alone.
#include <functional>
#include <thread>

#include "sys/fd.hpp"

namespace agent::sys {

// Blocks SIGTERM and SIGINT in the calling thread and gives both their default action (an
// inherited "ignore" would drop them). Call it first in main, before any other thread starts, so
// that every thread inherits the mask. Children start with an empty mask (sys/process).
void blockStopSignals();

// A thread that waits for SIGTERM or SIGINT and calls `onSignal` with the first one to arrive, on
// that thread. Later signals stay pending. The destructor ends the thread; it must not run while
// `onSignal` does.
class StopSignalWatcher {
 public:
  explicit StopSignalWatcher(std::function<void(int)> onSignal);
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;
  ~StopSignalWatcher();

 private:
  UniqueFd signals_;
  UniqueFd wake_;
  std::thread thread_;
};

// Flushes the standard streams and ends the process with `status` at once: exit()'s clean-up
// would tear down objects that the process's other threads still use. The first caller ends the
// process; a caller that comes while that happens waits for it.
[[noreturn]] void endProcess(int status);

}  // namespace agent::sys
