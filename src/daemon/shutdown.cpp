#include "daemon/shutdown.hpp"

#include <signal.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "daemon/handler_table.hpp"
#include "sys/child_table.hpp"
#include "sys/stop_signals.hpp"

namespace agent::daemon {

std::string stopSignalName(int signo) {
  switch (signo) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "signal " + std::to_string(signo);
  }
}

std::string stopLine(int signo, const std::vector<std::string>& endedTools, std::size_t killed,
                     bool webServerStopped) {
  std::string line = "Stopped on " + stopSignalName(signo);
  if (!endedTools.empty()) {
    auto grace = std::chrono::duration_cast<std::chrono::seconds>(kStopGrace).count();
    line += "; ended " + std::to_string(endedTools.size()) + " tool run" +
            (endedTools.size() == 1 ? "" : "s") + " still going after " + std::to_string(grace) +
            " s";
    if (killed > 0) {
      line += " (" + std::to_string(killed) + " with SIGKILL)";
    }
    line += ":";
    for (std::size_t i = 0; i < endedTools.size(); ++i) {
      line += (i == 0 ? " " : ", ") + endedTools[i];
    }
  }
  if (!webServerStopped) {
    line += "; requests still in progress were dropped";
  }
  return line;
}

std::string runShutdown(ShutdownSteps& steps, int signo) {
  steps.beginWebServerStop();
  const auto graceEnd = steps.now() + kStopGrace;
  bool webServerStopped = steps.waitForWebServer(graceEnd);
  steps.waitForTools(graceEnd);
  steps.refuseNewTools();
  std::vector<std::string> ended = steps.signalTools(SIGTERM);
  std::size_t killed = 0;
  if (!ended.empty()) {
    if (!steps.waitForTools(steps.now() + kToolStopGrace)) {
      killed = steps.signalTools(SIGKILL).size();
      steps.waitForTools(steps.now() + kKilledToolWait);
    }
    // The requests that waited for those tools can now end.
    if (!webServerStopped) {
      webServerStopped = steps.waitForWebServer(steps.now() + kKilledToolWait);
    }
  }
  return stopLine(signo, ended, killed, webServerStopped);
}

namespace {

// Stops the web server on a thread of its own, so that waiting for it has a bound.
class WebServerStopper {
 public:
  explicit WebServerStopper(context::AgentCtx& ctx) {
    auto done = std::make_shared<std::promise<void>>();
    stopped_ = done->get_future();
    // Detached: a handler that hangs must not hold the stop; the process ends without it.
    std::thread([&ctx, done] {
      try {
        daemon::stopWebServer(ctx);
      } catch (...) {
        // The process ends anyway.
      }
      done->set_value();
    }).detach();
  }
  bool waitUntil(std::chrono::steady_clock::time_point deadline) {
    return stopped_.wait_until(deadline) == std::future_status::ready;
  }

 private:
  std::future<void> stopped_;
};

class AgentShutdownSteps final : public ShutdownSteps {
 public:
  AgentShutdownSteps(context::AgentCtx& ctx, sys::ChildTable& children)
      : ctx_(ctx), children_(children) {}
  Deadline now() override { return std::chrono::steady_clock::now(); }
  void beginWebServerStop() override { stopper_ = std::make_unique<WebServerStopper>(ctx_); }
  bool waitForWebServer(Deadline deadline) override { return stopper_->waitUntil(deadline); }
  void refuseNewTools() override { children_.close(); }
  std::vector<std::string> signalTools(int signo) override {
    return children_.signalRunning(signo);
  }
  bool waitForTools(Deadline deadline) override { return children_.waitForAllToEnd(deadline); }

 private:
  context::AgentCtx& ctx_;
  sys::ChildTable& children_;
  std::unique_ptr<WebServerStopper> stopper_;
};

std::atomic<bool> stopping{false};

}  // namespace

bool stopInProgress() { return stopping; }

void shutDownAgent(context::AgentCtx& ctx, sys::ChildTable& children, device::ProgressLines& out,
                   int signo) {
  stopping = true;
  AgentShutdownSteps steps(ctx, children);
  std::string line = runShutdown(steps, signo);
  // The server has stopped logging: once what it logged is out, the buffer has room for the stop
  // line, which a reader that fell behind would otherwise miss among the dropped texts.
  const auto logEnd = std::chrono::steady_clock::now() + sys::kLogFlushGrace;
  ctx.agentLogger().flush(logEnd);
  out.line(line);
  ctx.agentLogger().stop(logEnd);
  sys::endProcess(0);
}

void stopWebServerWithin(context::AgentCtx& ctx, std::chrono::milliseconds grace) {
  WebServerStopper stopper(ctx);
  stopper.waitUntil(std::chrono::steady_clock::now() + grace);
}

}  // namespace agent::daemon
