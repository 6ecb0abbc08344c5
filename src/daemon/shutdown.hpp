#pragma once
// How the agent stops on SIGTERM or SIGINT. The listening port closes at once; requests and tool
// runs in progress get kStopGrace to end on their own (an install is not cut off because the
// agent is stopped at an unlucky moment). A tool run still going after that gets SIGTERM, and
// SIGKILL when it has not ended kToolStopGrace later; then one line says how the agent stopped and
// which tool runs it ended, and the process exits with status 0.
//
// Tool runs are ended rather than left behind: under systemd the service's control group is
// killed on stop anyway, and outside it an orphaned install would go on unseen, with nobody left
// to report its end. The whole stop is bounded, below the wait of an agent that interrupts its
// young agent, so that a young agent stopped that way ends by itself.
#include <chrono>
#include <string>
#include <vector>

#include "context/agent_ctx.hpp"
#include "device/self_update.hpp"
#include "server/https_server.hpp"
#include "sys/app_logger.hpp"
#include "sys/child_table.hpp"

namespace agent::daemon {

// The web server's own grace for the requests in progress when it stops.
inline constexpr std::chrono::milliseconds kStopGrace = server::kStopGrace;
inline constexpr std::chrono::milliseconds kToolStopGrace{2000};
// After SIGKILL the kernel ends a tool at once; this bounds the wait for that, and then for the
// requests that waited for the tools.
inline constexpr std::chrono::milliseconds kKilledToolWait{500};
// The longest a stop takes, the log written out last.
inline constexpr std::chrono::milliseconds kLongestStop =
    kStopGrace + kToolStopGrace + 2 * kKilledToolWait + sys::kLogFlushGrace;
static_assert(kLongestStop < device::kYoungAgentStopGrace,
              "an interrupted young agent must end before the agent that started it kills it");
// The web server waits for the work of the tool runs ended after its grace, and writes their
// answers, before the stop stops waiting for it.
static_assert(kToolStopGrace + kKilledToolWait <= server::kStopEndedWorkWait &&
                  server::kStopFlushWait < kKilledToolWait,
              "the answers of the tool runs ended at the stop must be written");

// The effects of a stop, so that its order and bounds can be checked alone.
class ShutdownSteps {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  virtual ~ShutdownSteps() = default;
  virtual Deadline now() = 0;
  // Starts stopping the web server (its port closes at once) and returns.
  virtual void beginWebServerStop() = 0;
  // Whether the web server has stopped by `deadline`.
  virtual bool waitForWebServer(Deadline deadline) = 0;
  // No new tool run starts from now on.
  virtual void refuseNewTools() = 0;
  // Sends `signo` to every tool run still going; their descriptions.
  virtual std::vector<std::string> signalTools(int signo) = 0;
  // Whether every tool run has ended by `deadline`.
  virtual bool waitForTools(Deadline deadline) = 0;
};

// "SIGTERM", "SIGINT", or "signal <n>".
std::string stopSignalName(int signo);

// The one line of a stop: "Stopped on SIGTERM", followed by what had to be cut short: the tool
// runs that were ended (and how many of them needed SIGKILL), and whether requests were still in
// progress when the process ended.
std::string stopLine(int signo, const std::vector<std::string>& endedTools, std::size_t killed,
                     bool webServerStopped);

// The stop up to its line (see the top of this file); returns the line.
std::string runShutdown(ShutdownSteps& steps, int signo);

// The stop on the real system: the context's web server and the children in `children` (the
// runner's, which are every child of the agent). Writes the line to `out` and ends the process
// with status 0.
[[noreturn]] void shutDownAgent(context::AgentCtx& ctx, sys::ChildTable& children,
                                device::ProgressLines& out, int signo);

// Whether shutDownAgent has begun. A step that fails meanwhile fails because of the stop (its
// tool was ended): the stop, not that failure, then ends the process.
bool stopInProgress();

// Stops the context's web server, waiting at most `grace` (a handler that hangs is left behind),
// so that the process can end without its threads serving. Used where start-up fails.
void stopWebServerWithin(context::AgentCtx& ctx, std::chrono::milliseconds grace);

}  // namespace agent::daemon
