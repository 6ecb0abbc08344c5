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

struct TrackedChild {
  std::string description;
  bool leadsGroup = false;
};

// How often a waiter for the whole table looks again at children that nobody in this process is
// waiting for (their end wakes no one).
constexpr std::chrono::milliseconds kEndedCheckInterval{10};

struct ChildTable {
  std::mutex mutex;
  std::condition_variable reaped;
  std::map<pid_t, TrackedChild> children;
  bool closed = false;
};

ChildTable& table() {
  // Never destroyed: a worker may still reap a child while the process ends.
  static auto* t = new ChildTable;
  return *t;
}

// Whether the child has ended, without reaping it.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  if (rc != 0) {
    return errno == ECHILD;  // reaped elsewhere: certainly not running
  }
  return info.si_pid != 0;
}

// Reaps `pid`, which has ended; the caller holds the lock.
int reapLocked(ChildTable& t, pid_t pid) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r < 0) {
    throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  t.children.erase(pid);
  t.reaped.notify_all();
  return status;
}

}  // namespace

pid_t startTrackedChild(const std::string& program, std::string description, bool leadsGroup,
                        const std::function<pid_t()>& spawn) {
  ChildTable& t = table();
  std::lock_guard lock(t.mutex);
  if (t.closed) {
    throw ProcessStartError(program, std::error_code(ECANCELED, std::generic_category()));
  }
  pid_t pid = spawn();
  t.children[pid] = TrackedChild{std::move(description), leadsGroup};
  return pid;
}

int reapTrackedChild(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "waitid");
    }
  }
  ChildTable& t = table();
  std::lock_guard lock(t.mutex);
  return reapLocked(t, pid);
}

std::optional<int> tryReapTrackedChild(pid_t pid) {
  ChildTable& t = table();
  std::lock_guard lock(t.mutex);
  if (!hasEnded(pid)) {
    return std::nullopt;
  }
  return reapLocked(t, pid);
}

void forgetTrackedChild(pid_t pid) {
  ChildTable& t = table();
  std::lock_guard lock(t.mutex);
  t.children.erase(pid);
  t.reaped.notify_all();
}

void closeChildTable() {
  ChildTable& t = table();
  std::lock_guard lock(t.mutex);
  t.closed = true;
}

std::vector<std::string> signalRunningChildren(int signo) {
  ChildTable& t = table();
  std::lock_guard lock(t.mutex);
  std::vector<std::string> signalled;
  for (const auto& [pid, child] : t.children) {
    if (hasEnded(pid)) {
      continue;
    }
    if (::kill(child.leadsGroup ? -pid : pid, signo) == 0) {
      signalled.push_back(child.description);
    }
  }
  return signalled;
}

bool waitForChildrenToEnd(std::chrono::steady_clock::time_point deadline) {
  ChildTable& t = table();
  std::unique_lock lock(t.mutex);
  for (;;) {
    bool allEnded = std::all_of(t.children.begin(), t.children.end(),
                                [](const auto& entry) { return hasEnded(entry.first); });
    if (allEnded) {
      return true;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return false;
    }
    t.reaped.wait_until(lock, std::min(deadline, now + kEndedCheckInterval));
  }
}

}  // namespace agent::sys
