#include "device/self_update.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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

#include "apps/https_client.hpp"
#include "apps/registry.hpp"
#include "device/ssl.hpp"
#include "sys/process.hpp"

extern char** environ;

namespace agent::device {

void LoggerLineSink::line(std::string_view text) {
  std::string out(text);
  out.push_back('\n');
  logger_.writeLine(out);
}

std::string youngAgentCommand(std::string_view agentDir) {
  return apps::joinPath(".", apps::joinPath(agentDir, apps::kAgentTmpFile));
}

std::string versionProbeUrl(std::uint16_t port) {
  return apps::joinPath("https://localhost:" + std::to_string(port), "version");
}

domain::Result<domain::AppVersion, std::string> readVersionAnswer(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    return domain::failure(std::string("the answer is not JSON"));
  }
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

std::optional<std::string> executableProblem(std::string_view head) {
  if (head.empty()) {
    return "the downloaded file is empty";
  }
  if (head.substr(0, 4) ==
          "\x7f"
          "ELF" ||
      head.substr(0, 2) == "#!") {
    return std::nullopt;
  }
  return "the downloaded file is neither an ELF executable nor a \"#!\" script";
}

domain::Result<domain::AppVersion, std::string> probeAgentVersion(const std::string& url,
                                                                  const std::string& pinnedCertPath,
                                                                  std::chrono::seconds timeout) {
  // The young agent's certificate is the agent's own self-signed one, issued to its .local name:
  // the trust is that exact public key, not a chain, a name or a validity period.
  apps::HttpsClientOptions options;
  options.pinnedCertFile = pinnedCertPath;
  options.connectTimeout = timeout;
  options.stallTimeout = timeout;
  options.totalTimeout = timeout;
  try {
    apps::HttpsClient client(std::move(options));
    apps::HttpResponse r = client.get(url, {"Accept: application/json"}, true);
    return readVersionAnswer(r.body);
  } catch (const apps::HttpsError& e) {
    return domain::failure(std::string(e.what()));
  }
}

YoungAgent spawnYoungAgent(const std::string& command) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string sh = "/bin/sh";
  std::string dashC = "-c";
  std::string cmd = command;
  std::vector<char*> argv{sh.data(), dashC.data(), cmd.data(), nullptr};
  pid_t pid = -1;
  int err = posix_spawn(&pid, sh.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    throw std::system_error(err, std::generic_category(), "cannot start /bin/sh");
  }
  return YoungAgent{pid};
}

void stopYoungAgent(const YoungAgent& young, std::chrono::milliseconds grace) {
  if (young.pid <= 0) {
    return;
  }
  if (::kill(-young.pid, SIGINT) != 0 && errno != ESRCH) {
    throw std::system_error(errno, std::generic_category(), "cannot interrupt the young agent");
  }
  bool reaped = false;
  auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(young.pid, &status, WNOHANG);
    if (r == young.pid || (r < 0 && errno == ECHILD)) {
      reaped = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Whatever else the shell left in the group goes too, so nothing keeps the port.
  ::kill(-young.pid, SIGKILL);
  if (!reaped) {
    int status = 0;
    while (::waitpid(young.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::optional<std::string> replaceAgentExecutable(const std::string& from, const std::string& to) {
  auto reason = [](const std::string& what) { return what + ": " + std::strerror(errno); };
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return reason("cannot open " + from);
  }
  int synced = ::fsync(fd);
  int syncErrno = errno;
  ::close(fd);
  if (synced != 0) {
    errno = syncErrno;
    return reason("cannot flush " + from);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return reason("cannot rename " + from + " to " + to);
  }
  std::string dir = std::filesystem::path(to).parent_path().string();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

AttemptOutcome runUpdateAttempt(UpdateSteps& steps, LineSink& out,
                                const domain::AppVersionSpecification& spec) {
  out.line("Acquiring young agent binary for specification: " +
           domain::renderAppVersionSpecification(spec));
  try {
    steps.downloadAgent(spec);
  } catch (const std::exception& e) {
    out.line(std::string("Failed to acquire young agent binary: ") + e.what());
    return AttemptOutcome::NotAcquired;
  }
  if (auto problem = steps.downloadedFileProblem()) {
    out.line("Failed to acquire young agent binary: " + *problem);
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
    auto swapProblem = steps.swapAgentBinary();
    if (!swapProblem) {
      return AttemptOutcome::Installed;
    }
    out.line("Failed to install new agent: " + *swapProblem);
  } else {
    out.line("Failed to start agent: " + version.error());
  }
  steps.abandonYoungAgent(young);
  steps.startWebServer();
  return AttemptOutcome::Abandoned;
}

void serveUpdateRequests(context::OneSlotBox<domain::AppVersionSpecification>& box,
                         UpdateSteps& steps, LineSink& out) {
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
  AgentUpdateSteps(context::AgentCtx& ctx, apps::RegistryClient& registry,
                   context::WebServerControl& webServer)
      : ctx_(ctx),
        registry_(registry),
        webServer_(webServer),
        tmpPath_(apps::agentPath(ctx.agentSettings(), apps::kAgentTmpFile)),
        agentPath_(apps::agentPath(ctx.agentSettings(), apps::kAgentFileName)) {}

  void downloadAgent(const domain::AppVersionSpecification& spec) override {
    registry_.downloadAgent(ctx_.agentSettings(), spec);
  }

  std::optional<std::string> downloadedFileProblem() override {
    std::ifstream in(tmpPath_, std::ios::binary);
    if (!in) {
      return "cannot open " + tmpPath_;
    }
    char head[4] = {};
    in.read(head, sizeof head);
    return executableProblem(std::string_view(head, static_cast<size_t>(in.gcount())));
  }

  void stopWebServer() override { webServer_.stop(); }

  void startWebServer() override { webServer_.start(); }

  YoungAgent spawnYoungAgent() override {
    return device::spawnYoungAgent(youngAgentCommand(ctx_.agentSettings().settingsAgentDir));
  }

  void waitForYoungAgent() override { std::this_thread::sleep_for(kYoungAgentGrace); }

  domain::Result<domain::AppVersion, std::string> pingYoungAgent() override {
    return probeAgentVersion(versionProbeUrl(ctx_.agentSettings().settingsPort), sslPaths().cert,
                             kVersionProbeTimeout);
  }

  std::optional<std::string> swapAgentBinary() override {
    return replaceAgentExecutable(tmpPath_, agentPath_);
  }

  void abandonYoungAgent(const YoungAgent& young) override { stopYoungAgent(young); }

 private:
  context::AgentCtx& ctx_;
  apps::RegistryClient& registry_;
  context::WebServerControl& webServer_;
  std::string tmpPath_;
  std::string agentPath_;
};

}  // namespace

void selfUpdateDaemon(context::AgentCtx& ctx, apps::RegistryClient& registry,
                      context::WebServerControl& webServer) {
  LoggerLineSink out(ctx.agentLogger());
  AgentUpdateSteps steps(ctx, registry, webServer);
  serveUpdateRequests(ctx.agentUpdateBox(), steps, out);
  std::fflush(nullptr);
  // The young agent now serves; this process ends without running destructors under the feet
  // of its other threads.
  std::_Exit(0);
}

}  // namespace agent::device
