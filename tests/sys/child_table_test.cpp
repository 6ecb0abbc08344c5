#include "sys/child_table.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "sys/process.hpp"
#include "sys/stop_signals.hpp"

namespace agent::sys {
namespace {

using namespace std::chrono_literals;
using agent::testing::eventually;

#define CHECK_OR_EXIT(cond)                        \
  do {                                             \
    if (!(cond)) {                                 \
      std::fprintf(stderr, "failed: %s\n", #cond); \
      std::fflush(stderr);                         \
      ::_exit(1);                                  \
    }                                              \
  } while (0)

// The stop of a process's tool runs, as the agent does it after its grace. It closes the table
// for good, so it runs in a child process of its own.
void endTwoToolRuns(const std::filesystem::path& dir) {
  PosixProcessRunner runner;
  std::string ready = (dir / "ready").string();
  // One run that ends on SIGTERM, one that ignores it (the disposition survives the exec).
  auto obedient =
      std::async(std::launch::async, [&] { return runner.runStatus("sleep", {"30"}, ""); });
  auto stubborn = std::async(std::launch::async, [&] {
    return runner.runStatus("sh", {"-c", "trap '' TERM; : >" + ready + "; exec sleep 30"}, "");
  });
  CHECK_OR_EXIT(eventually([&] {
    return std::filesystem::exists(ready) && runner.children().signalRunning(0).size() == 2;
  }));
  CHECK_OR_EXIT(!runner.children().waitForAllToEnd(std::chrono::steady_clock::now() + 50ms));

  runner.children().close();
  bool refused = false;
  try {
    runner.runStatus("true", {}, "");
  } catch (const ProcessStartError&) {
    refused = true;
  }
  CHECK_OR_EXIT(refused);

  auto termed = runner.children().signalRunning(SIGTERM);
  CHECK_OR_EXIT(termed.size() == 2);
  CHECK_OR_EXIT(obedient.get().exitCode == -SIGTERM);
  CHECK_OR_EXIT(!runner.children().waitForAllToEnd(std::chrono::steady_clock::now() + 200ms));
  auto killed = runner.children().signalRunning(SIGKILL);
  CHECK_OR_EXIT(killed.size() == 1 && killed[0].rfind("sh -c trap '' TERM", 0) == 0);
  CHECK_OR_EXIT(runner.children().waitForAllToEnd(std::chrono::steady_clock::now() + 5s));
  CHECK_OR_EXIT(stubborn.get().exitCode == -SIGKILL);
  CHECK_OR_EXIT(runner.children().signalRunning(SIGKILL).empty());
  ::_exit(0);
}

TEST(ChildTable, EndsToolRunsWithTermThenKillAndRefusesNewOnes) {
  testing::TempDir dir;
  EXPECT_EXIT(endTwoToolRuns(dir.path()), ::testing::ExitedWithCode(0), "");
}

TEST(ChildTable, AReapedChildLeavesTheTable) {
  PosixProcessRunner runner;
  EXPECT_EQ(runner.runStatus("true", {}, "").exitCode, 0);
  EXPECT_TRUE(runner.children().waitForAllToEnd(std::chrono::steady_clock::now()));
  EXPECT_TRUE(runner.children().signalRunning(0).empty());
}

TEST(ChildProcess, EndsWithItsOwnerUnlessReleased) {
  PosixProcessRunner runner;
  pid_t ended = -1;
  {
    ChildProcess child = runner.spawnGroupLeader("sleep", {"30"});
    ended = child.pid();
    EXPECT_EQ(::getpgid(ended), ended);
    EXPECT_EQ(runner.children().signalRunning(0), std::vector<std::string>{"sleep 30"});
  }
  EXPECT_TRUE(::kill(ended, 0) != 0 && errno == ESRCH);  // killed and reaped

  // A released child (the installed young agent) runs on, no longer the table's concern.
  ChildProcess child = runner.spawnGroupLeader("sleep", {"30"});
  pid_t kept = child.pid();
  child.release();
  EXPECT_EQ(::kill(kept, 0), 0);
  EXPECT_TRUE(runner.children().signalRunning(0).empty());
  ::kill(kept, SIGKILL);
  ::waitpid(kept, nullptr, 0);
}

// SIGTERM reaches the watcher's thread, with the stop signals blocked in the process, and is
// handled there as ordinary code.
void watchForTerm(int reportFd) {
  blockStopSignals();
  StopSignalWatcher watcher([reportFd](int signo) {
    char c = static_cast<char>(signo);
    CHECK_OR_EXIT(::write(reportFd, &c, 1) == 1);
    ::_exit(0);
  });
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(10s);  // the watcher ends the process long before
  ::_exit(2);
}

TEST(StopSignals, TheWatcherTakesSigterm) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EXIT(watchForTerm(fds[1]), ::testing::ExitedWithCode(0), "");
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, SIGTERM);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace agent::sys
