#include "device/self_update.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/registry.hpp"
#include "device/ssl.hpp"
#include "domain/json_parse.hpp"
#include "outbound/https_client.hpp"
#include "sys/app_logger.hpp"
#include "sys/file.hpp"
#include "sys/process.hpp"
#include "sys/stop_signals.hpp"

namespace agent::device {

void LoggerProgressLines::line(std::string_view text) {
  std::string out(text);
  out.push_back('\n');
  logger_.writeLine(out);
}

std::string youngAgentCommand(std::string_view agentDir) {
  return apps::combinePath(".", apps::combinePath(agentDir, apps::kAgentTmpFile));
}

std::string versionProbeUrl(std::uint16_t port) {
  return apps::combinePath("https://localhost:" + std::to_string(port), "version");
}

// Takes the body of a version answer apart in stages, each with its own failure text, so the log
// tells a non-JSON reply from one with a missing or unreadable version. Further fields are
// ignored.
domain::Result<domain::AppVersion, std::string> readVersionAnswer(std::string_view body) {
  auto parsed = domain::parseJson(body);
  if (!parsed) {
    return domain::failure(std::string("the answer is not JSON"));
  }
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) {
    return domain::failure(std::string("the answer is not a JSON object"));
  }
  auto it = doc.find("version");
  if (it == doc.end() || !it->is_string()) {
    return domain::failure(std::string("the answer has no \"version\" text"));
  }
  auto version = domain::parseAppVersionText(it->get<std::string>());
  if (!version) {
    return domain::failure("the answer's version does not read: " + version.error().message);
  }
  return *version;
}

domain::Result<void, std::string> checkExecutable(std::string_view head) {
  if (head.empty()) {
    return domain::failure(std::string("the downloaded file is empty"));
  }
  // The literal is split because a hex escape takes in every hex digit that follows, and E is one.
  // Both substr calls shorten to what is there, so a head of fewer than four bytes is compared
  // without reading past it.
  if (head.substr(0, 4) ==
          "\x7f"
          "ELF" ||
      head.substr(0, 2) == "#!") {
    return {};
  }
  return domain::failure(
      std::string("the downloaded file is neither an ELF executable nor a \"#!\" script"));
}

domain::Result<domain::AppVersion, std::string> probeAgentVersion(const std::string& url,
                                                                  const std::string& pinnedCertPath,
                                                                  std::chrono::seconds timeout) {
  // The young agent's certificate is the agent's own self-signed one, issued to its .local name:
  // the trust is that exact public key, not a chain, a name or a validity period.
  outbound::HttpsClientOptions options;
  options.pinnedCertFile = pinnedCertPath;
  options.connectTimeout = timeout;
  options.lowSpeedTime = timeout;
  options.inMemoryTimeout = timeout;
  try {
    outbound::HttpsClient client(std::move(options));
    outbound::HttpResponse r = client.get(url, {"Accept: application/json"}, true);
    return readVersionAnswer(r.body);
  } catch (const outbound::HttpsError& e) {
    return domain::failure(std::string(e.what()));
  }
}

sys::ChildProcess spawnYoungAgent(sys::PosixProcessRunner& runner, const std::string& command) {
  // The command runs through a shell, so there may be two processes. Leading a group of its own
  // lets stopYoungAgent signal both without reaching this agent.
  return runner.spawnGroupLeader("/bin/sh", {"-c", command});
}

void stopYoungAgent(sys::ChildProcess& young, std::chrono::milliseconds grace) {
  // No child was started or it has been released, so there is nothing to signal.
  if (young.pid() <= 0) {
    return;
  }
  // The interrupt comes first and gives the young agent the grace period to close down by itself
  // before the kill.
  young.signalGroup(SIGINT);
  bool ended = young.waitFor(grace).has_value();
  // Whatever else the shell left in the group goes too, so nothing keeps the port.
  young.signalGroup(SIGKILL);
  // Still running when the grace period ended: the kill above ends it, and this wait collects it.
  if (!ended) {
    young.wait();
  }
}

domain::Result<void, std::string> replaceAgentExecutable(const std::string& from,
                                                         const std::string& to) {
  try {
    // The rename puts the new file in the old one's place in one step, so the target path never
    // holds a half-written executable.
    sys::renameDurably(from, to);
  } catch (const std::system_error& e) {
    return domain::failure(std::string(e.what()));
  }
  return {};
}

AttemptOutcome runUpdateAttempt(UpdateSteps& steps, ProgressLines& out,
                                const domain::AppVersionSpecification& spec) {
  out.line("Acquiring young agent binary for specification: " +
           domain::renderAppVersionSpecification(spec));
  try {
    steps.downloadAgent(spec);
  } catch (const std::exception& e) {
    out.line(std::string("Failed to acquire young agent binary: ") + e.what());
    return AttemptOutcome::NotAcquired;
  }
  if (auto file = steps.checkDownloadedFile(); !file) {
    out.line("Failed to acquire young agent binary: " + file.error());
    return AttemptOutcome::NotAcquired;
  }
  out.line("Succeeded");
  out.line("Shutting down web server");
  steps.stopWebServer();
  out.line("Succeeded");
  out.line("Starting up young agent...");
  YoungAgent young = steps.spawnYoungAgent();
  out.line("Startup initiated. Waiting...");
  steps.waitForYoungAgent();
  out.line("Attempting to ping young agent.");
  auto version = steps.pingYoungAgent();
  if (version) {
    out.line("Successfully pinged new agent. Version: " + domain::renderAppVersion(*version));
    auto swapped = steps.swapAgentBinary();
    if (swapped) {
      return AttemptOutcome::Installed;
    }
    out.line("Failed to install new agent: " + swapped.error());
  } else {
    out.line("Failed to start agent: " + version.error());
  }
  steps.abandonYoungAgent(young);
  steps.startWebServer();
  return AttemptOutcome::Abandoned;
}

void serveUpdateRequests(context::OneSlotBox<domain::AppVersionSpecification>& box,
                         UpdateSteps& steps, ProgressLines& out) {
  for (;;) {
    auto spec = box.take();
    if (runUpdateAttempt(steps, out, spec) == AttemptOutcome::Installed) {
      return;
    }
  }
}

namespace {

// The real effects, on the context's settings and web-server cell.
class AgentUpdateSteps final : public UpdateSteps {
 public:
  AgentUpdateSteps(context::AgentCtx& ctx, sys::PosixProcessRunner& runner,
                   apps::RegistryClient& registry, context::WebServerControl& webServer)
      : ctx_(ctx),
        runner_(runner),
        registry_(registry),
        webServer_(webServer),
        tmpPath_(apps::agentPath(ctx.agentSettings(), apps::kAgentTmpFile)),
        agentPath_(apps::agentPath(ctx.agentSettings(), apps::kAgentFileName)) {}

  void downloadAgent(const domain::AppVersionSpecification& spec) override {
    registry_.downloadAgent(ctx_.agentSettings(), spec);
  }

  domain::Result<void, std::string> checkDownloadedFile() override {
    std::ifstream in(tmpPath_, std::ios::binary);
    if (!in) {
      return domain::failure("cannot open " + tmpPath_);
    }
    char head[4] = {};
    in.read(head, sizeof head);
    // A file shorter than four bytes makes the read fail, but gcount still tells how many bytes
    // arrived: 0 for an empty file, which checkExecutable refuses.
    return checkExecutable(std::string_view(head, static_cast<size_t>(in.gcount())));
  }

  void stopWebServer() override { webServer_.stop(); }

  void startWebServer() override { webServer_.start(); }

  YoungAgent spawnYoungAgent() override {
    // The child handle stays in this object, and the caller receives just the process id.
    young_ =
        device::spawnYoungAgent(runner_, youngAgentCommand(ctx_.agentSettings().settingsAgentDir));
    return YoungAgent{young_.pid()};
  }

  // A fixed pause, not a poll: the probe that follows is made once, so the young agent has to be
  // serving by then.
  void waitForYoungAgent() override { std::this_thread::sleep_for(kYoungAgentGrace); }

  domain::Result<domain::AppVersion, std::string> pingYoungAgent() override {
    return probeAgentVersion(versionProbeUrl(ctx_.agentSettings().settingsPort), sslPaths().cert,
                             kVersionProbeTimeout);
  }

  domain::Result<void, std::string> swapAgentBinary() override {
    return replaceAgentExecutable(tmpPath_, agentPath_);
  }

  // The argument is not needed, because the handle kept since the spawn identifies the process
  // group.
  void abandonYoungAgent(const YoungAgent&) override { stopYoungAgent(young_); }

  // The installed young agent goes on serving after this process ends.
  void keepYoungAgent() { young_.release(); }

 private:
  context::AgentCtx& ctx_;
  sys::PosixProcessRunner& runner_;
  apps::RegistryClient& registry_;
  context::WebServerControl& webServer_;
  sys::ChildProcess young_;
  std::string tmpPath_;
  std::string agentPath_;
};

}  // namespace

void selfUpdateDaemon(context::AgentCtx& ctx, sys::PosixProcessRunner& runner,
                      apps::RegistryClient& registry, context::WebServerControl& webServer) {
  LoggerProgressLines out(ctx.agentLogger());
  AgentUpdateSteps steps(ctx, runner, registry, webServer);
  serveUpdateRequests(ctx.agentUpdateBox(), steps, out);
  steps.keepYoungAgent();
  ctx.agentLogger().stop(std::chrono::steady_clock::now() + sys::kLogFlushGrace);
  sys::endProcess(0);
}

}  // namespace agent::device
