/*
 * Keeps the running children in a map by process id, with one mutex around each change and each
 * signal. start adds an entry; a reap or forget removes it and wakes waitForAllToEnd. For a
 * shutdown, close has to come before signalRunning, or a child started in between would miss the
 * signal.
 */
#include "sys/child_table.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>

#include "sys/process.hpp"

namespace agent::sys {

namespace {

// How often a waiter for the whole table looks again at children that nobody in this process is
// waiting for (their end wakes no one).
constexpr std::chrono::milliseconds kEndedCheckInterval{10};

}  // namespace

bool ChildTable::hasEnded(pid_t pid) {
  siginfo_t info{};
  int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  if (rc != 0) {
    return errno == ECHILD;  // reaped elsewhere: certainly not running
  }
  // waitid also returns 0 while the child still runs; si_pid then stays 0.
  return info.si_pid != 0;
}

// The child must have ended: for a running one waitpid returns 0, which passes the error check,
// and the entry would go with status 0.
int ChildTable::reapLocked(pid_t pid) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r < 0) {
    throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  children_.erase(pid);
  reaped_.notify_all();
  return status;
}

pid_t ChildTable::start(const std::string& program, std::string description, bool leadsGroup,
                        const std::function<pid_t()>& spawn) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    throw ProcessStartError(program, std::error_code(ECANCELED, std::generic_category()));
  }
  pid_t pid = spawn();
  children_[pid] = Tracked{std::move(description), leadsGroup};
  return pid;
}

int ChildTable::reap(pid_t pid) {
  siginfo_t info{};
  // Blocks without the lock, so other children can be started, signalled and reaped meanwhile.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "waitid");
    }
  }
  std::lock_guard lock(mutex_);
  return reapLocked(pid);
}

std::optional<int> ChildTable::tryReap(pid_t pid) {
  std::lock_guard lock(mutex_);
  if (!hasEnded(pid)) {
    return std::nullopt;
  }
  return reapLocked(pid);
}

void ChildTable::forget(pid_t pid) {
  std::lock_guard lock(mutex_);
  children_.erase(pid);
  reaped_.notify_all();
}

void ChildTable::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

std::vector<std::string> ChildTable::signalRunning(int signo) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> signalled;
  for (const auto& [pid, child] : children_) {
    if (hasEnded(pid)) {
      continue;
    }
    // A negative id addresses the group: leader 500 is signalled as -500.
    if (::kill(child.leadsGroup ? -pid : pid, signo) == 0) {
      signalled.push_back(child.description);
    }
  }
  return signalled;
}

bool ChildTable::waitForAllToEnd(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // True at once for an empty table, even past the deadline.
    bool allEnded = std::all_of(children_.begin(), children_.end(),
                                [](const auto& entry) { return hasEnded(entry.first); });
    if (allEnded) {
      return true;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return false;
    }
    // Releases the lock while waiting, so reaps can proceed; with 4 ms left it waits 4, not 10.
    reaped_.wait_until(lock, std::min(deadline, now + kEndedCheckInterval));
  }
}

}  // namespace agent::sys
