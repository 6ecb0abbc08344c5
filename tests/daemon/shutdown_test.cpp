/*
 * Runs the shutdown sequence against a fake whose clock moves only when a wait fails, so waits of
 * seconds take no real time. The steps are recorded with the elapsed milliseconds, and the
 * returned summary line is compared as well. The waits for the server and the tools share one
 * deadline at 5000 ms. After that new tools are refused, SIGTERM is sent, and SIGKILL follows only
 * if tools still run at 7000 ms. The server then gets another wait if it had not stopped before.
 */
#include "daemon/shutdown.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

namespace agent::daemon {
namespace {

using namespace std::chrono_literals;

// A stop on a fake clock: each wait "takes" until its deadline when what it waits for does not
// happen, and returns at once when it does. Steps are recorded with their times from the signal.
struct FakeShutdown : ShutdownSteps {
  bool serverStops = true;  // the web server's stop ends within the grace
  bool serverStopsAfterKill = true;
  std::vector<std::string> running;  // tool runs going when the grace ends
  bool toolsEndOnTerm = true;
  std::vector<std::string> events;
  // Starts at the clock's epoch, so time_since_epoch is the time passed since the signal.
  Deadline clock{};
  bool killed = false;
  bool termed = false;

  std::string at() const {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.time_since_epoch()).count());
  }
  Deadline now() override { return clock; }
  void beginWebServerStop() override { events.push_back(at() + " stop server"); }
  bool waitForWebServer(Deadline deadline) override {
    // A server held up by tool runs stops once those have been signalled. With no tool running,
    // the signals change nothing, which stands for a request that hangs on something else.
    bool stopped = serverStops || ((termed || killed) && serverStopsAfterKill && !running.empty());
    if (!stopped) {
      clock = deadline;
    }
    events.push_back(at() + (stopped ? " server stopped" : " server still running"));
    return stopped;
  }
  void refuseNewTools() override { events.push_back(at() + " refuse tools"); }
  // Returns the running list for both signals and never shortens it. The summary takes its names
  // and counts from here: two entries give "ended 2 tool runs" and "2 with SIGKILL".
  std::vector<std::string> signalTools(int signo) override {
    events.push_back(at() + (signo == SIGTERM ? " SIGTERM" : " SIGKILL"));
    if (signo == SIGKILL) {
      killed = true;
      return running;
    }
    termed = true;
    return running;
  }
  bool waitForTools(Deadline deadline) override {
    bool ended = running.empty() || killed || (termed && toolsEndOnTerm);
    if (!ended) {
      clock = deadline;
    }
    events.push_back(at() + (ended ? " tools ended" : " tools running"));
    return ended;
  }
};

TEST(Shutdown, StepsLineAndBoundsPerCase) {
  struct Case {
    const char* name;
    int signo;
    bool serverStops;
    std::vector<std::string> running;
    bool toolsEndOnTerm;
    std::vector<std::string> events;
    std::string line;
  };
  // In the idle case SIGTERM is still sent, but since it reaches no tool, no further wait follows.
  const std::vector<Case> cases = {
      {"idle agent",
       SIGTERM,
       true,
       {},
       true,
       {"0 stop server", "0 server stopped", "0 tools ended", "0 refuse tools", "0 SIGTERM"},
       "Stopped on SIGTERM"},
      {"a hung tool ends on SIGTERM after the grace",
       SIGINT,
       false,
       {"appmgr install bitcoind"},
       true,
       {"0 stop server", "5000 server still running", "5000 tools running", "5000 refuse tools",
        "5000 SIGTERM", "5000 tools ended", "5000 server stopped"},
       "Stopped on SIGINT; ended 1 tool run still going after 5 s: appmgr install bitcoind"},
      {"tools that ignore SIGTERM get SIGKILL",
       SIGTERM,
       false,
       {"appmgr install a", "appmgr list"},
       false,
       {"0 stop server", "5000 server still running", "5000 tools running", "5000 refuse tools",
        "5000 SIGTERM", "7000 tools running", "7000 SIGKILL", "7000 tools ended",
        "7000 server stopped"},
       "Stopped on SIGTERM; ended 2 tool runs still going after 5 s (2 with SIGKILL): appmgr "
       "install a, appmgr list"},
  };
  for (const Case& c : cases) {
    FakeShutdown f;
    f.serverStops = c.serverStops;
    f.running = c.running;
    f.toolsEndOnTerm = c.toolsEndOnTerm;
    EXPECT_EQ(runShutdown(f, c.signo), c.line) << c.name;
    EXPECT_EQ(f.events, c.events) << c.name;
  }
}

TEST(Shutdown, AServerThatNeverStopsIsLeftWithinTheBound) {
  FakeShutdown f;
  f.serverStops = false;
  f.serverStopsAfterKill = false;
  f.running = {"appmgr info x"};
  f.toolsEndOnTerm = false;
  EXPECT_EQ(runShutdown(f, SIGTERM),
            "Stopped on SIGTERM; ended 1 tool run still going after 5 s (1 with SIGKILL): appmgr "
            "info x; requests still in progress were dropped");
  // The clock holds the sum of the failed waits, including the last one for a server that does not
  // stop even after SIGKILL.
  EXPECT_LE(f.clock - FakeShutdown::Deadline{}, kLongestStop);

  FakeShutdown hungRequest;  // a request that waits for something other than a tool
  hungRequest.serverStops = false;
  EXPECT_EQ(runShutdown(hungRequest, SIGTERM),
            "Stopped on SIGTERM; requests still in progress were dropped");
  // With no tool to end, the stop takes exactly the grace and no extra wait is added.
  EXPECT_EQ(hungRequest.clock - FakeShutdown::Deadline{}, kStopGrace);
}

TEST(Shutdown, SignalNames) {
  EXPECT_EQ(stopSignalName(SIGTERM), "SIGTERM");
  EXPECT_EQ(stopSignalName(SIGINT), "SIGINT");
  // Signals other than the two above fall back to their number, and SIGHUP is 1.
  EXPECT_EQ(stopSignalName(SIGHUP), "signal 1");
}

}  // namespace
}  // namespace agent::daemon
