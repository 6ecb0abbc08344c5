#pragma once
// The child processes a runner has started and not yet reaped, so that a stopping agent can end
// the tool runs still going instead of leaving them behind. The runner owns its table: every spawn
// path of sys/process records its child there, and every wait of sys/process reaps through it.
// The agent has one runner (built once at start-up), so one table holds every child it started.
//
// A child is reaped only under the table's lock, after waiting for it without reaping (waitid
// with WNOWAIT), so a signal sent from the table never reaches a process that took the number of
// a child already reaped.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace agent::sys {

class ChildTable {
 public:
  ChildTable() = default;
  ChildTable(const ChildTable&) = delete;
  ChildTable& operator=(const ChildTable&) = delete;

  // Runs `spawn` (which starts a child and returns its process id, or throws) and records the
  // child under `description`, as one step against close and signalRunning. A child that leads a
  // process group of its own is signalled as a group. Once the table is closed, refuses with
  // ProcessStartError (ECANCELED) without calling `spawn`.
  pid_t start(const std::string& program, std::string description, bool leadsGroup,
              const std::function<pid_t()>& spawn);

  // Waits until the tracked child `pid` ends, reaps it and drops it from the table; the raw wait
  // status. Throws std::system_error when the wait fails.
  int reap(pid_t pid);

  // Reaps the tracked child `pid` when it has ended; its raw wait status, or nothing while it
  // runs.
  std::optional<int> tryReap(pid_t pid);

  // Whether the tracked child `pid` has ended, without reaping it.
  static bool hasEnded(pid_t pid);

  // Drops `pid` from the table without reaping it: the child is left to outlive this process.
  void forget(pid_t pid);

  // From now on start refuses; the children already running stay in the table.
  void close();

  // Sends `signo` to every tracked child that has not ended yet (to its whole group when it leads
  // one) and returns their descriptions.
  std::vector<std::string> signalRunning(int signo);

  // True as soon as every tracked child has ended (reaped, or ended and waiting to be); false when
  // one still runs at `deadline`.
  bool waitForAllToEnd(std::chrono::steady_clock::time_point deadline);

 private:
  struct Tracked {
    std::string description;
    bool leadsGroup = false;
  };
  // Reaps `pid`, which has ended; the caller holds the lock.
  int reapLocked(pid_t pid);

  std::mutex mutex_;
  std::condition_variable reaped_;
  std::map<pid_t, Tracked> children_;
  bool closed_ = false;
};

}  // namespace agent::sys
