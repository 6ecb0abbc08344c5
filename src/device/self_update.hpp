#pragma once
// The self-update daemon: it takes each requested agent version requirement from the update
// box, fetches the matching agent executable, stops the agent's own web server, starts the new
// executable (the "young agent"), asks it for its version over loopback HTTPS and, when it
// answers, moves the new executable into place and ends the process with status 0, leaving the
// young agent serving. When anything after the download fails, the young agent is stopped, the
// agent's own web server starts again and the daemon waits for the next request.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apps/registry.hpp"
#include "context/agent_ctx.hpp"
#include "domain/result.hpp"
#include "domain/version.hpp"
#include "sys/logger.hpp"
#include "sys/process.hpp"

namespace agent::device {

// Between starting the young agent and asking it; also the time-out of the question itself.
inline constexpr std::chrono::seconds kYoungAgentGrace{15};
inline constexpr std::chrono::seconds kVersionProbeTimeout{15};
// How long an interrupted young agent may take to end before its process group is killed.
inline constexpr std::chrono::seconds kYoungAgentStopGrace{10};

// Progress lines of the start-up and the daemon: each is the text and a newline on standard
// output, written and flushed at once.
class ProgressLines {
 public:
  virtual ~ProgressLines() = default;
  virtual void line(std::string_view text) = 0;
};
// The lines through the raw line writer of `logger` (standard output).
class LoggerProgressLines final : public ProgressLines {
 public:
  explicit LoggerProgressLines(Logger& logger) : logger_(logger) {}
  void line(std::string_view text) override;

 private:
  Logger& logger_;
};

// The shell command text that starts the young agent: "." joined with the downloaded file's path,
// so an absolute agent directory gives that path and a relative one "./dir/agent-tmp".
std::string youngAgentCommand(std::string_view agentDir);

// Where the young agent is asked for its version: its own web server on the loopback interface.
std::string versionProbeUrl(std::uint16_t port);

// Reads the version out of the answer of GET /version: a JSON object whose member "version" is a
// version text. The failure says what was wrong.
domain::Result<domain::AppVersion, std::string> readVersionAnswer(std::string_view body);

// Whether a downloaded file may be started: success when it is a non-empty ELF executable or a
// "#!" script, else the reason. `head` is the file's first bytes (at least 4 when it has them).
domain::Result<void, std::string> checkExecutable(std::string_view head);

// One GET of `url` with "Accept: application/json", trusting exactly the certificate in
// `pinnedCertPath`: it must be the certificate the server presents (its public key is pinned),
// whatever host name it carries. A status outside 200-299, no answer within `timeout` or an answer
// without a readable version is a failure with its reason.
domain::Result<domain::AppVersion, std::string> probeAgentVersion(const std::string& url,
                                                                  const std::string& pinnedCertPath,
                                                                  std::chrono::seconds timeout);

// The young agent as the attempt sees it: the process id of the leader of its own process group.
struct YoungAgent {
  pid_t pid = -1;
};

// Starts "/bin/sh -c <command>" through the process runner: with the agent's environment,
// working directory and standard streams and no other descriptor, as the leader of a new process
// group, with the default handling of every signal and none blocked. Throws
// sys::ProcessStartError when the shell cannot be started.
sys::ChildProcess spawnYoungAgent(sys::PosixProcessRunner& runner, const std::string& command);

// Interrupts the young agent's process group, waits up to `grace` for the young agent to end, then
// kills whatever is left of the group and reaps the young agent, so its port is free on return.
void stopYoungAgent(sys::ChildProcess& young,
                    std::chrono::milliseconds grace = kYoungAgentStopGrace);

// Puts `from` in place of `to` (same folder) with sys::renameDurably, which works while the old
// executable runs. The failure is the reason; `to` is then unchanged.
domain::Result<void, std::string> replaceAgentExecutable(const std::string& from,
                                                         const std::string& to);

// The effects of one update attempt, so that its order and decisions can be checked alone.
class UpdateSteps {
 public:
  virtual ~UpdateSteps() = default;
  // Fetches the agent for `spec` to the downloaded-executable path; throws on failure.
  virtual void downloadAgent(const domain::AppVersionSpecification& spec) = 0;
  // Whether the downloaded file may be started; the failure says why not (see checkExecutable).
  virtual domain::Result<void, std::string> checkDownloadedFile() = 0;
  virtual void stopWebServer() = 0;
  // Starts the agent's own web server on a thread of its own and returns at once.
  virtual void startWebServer() = 0;
  virtual YoungAgent spawnYoungAgent() = 0;
  virtual void waitForYoungAgent() = 0;
  virtual domain::Result<domain::AppVersion, std::string> pingYoungAgent() = 0;
  // Puts the downloaded file in place of the agent executable; the failure is the reason.
  virtual domain::Result<void, std::string> swapAgentBinary() = 0;
  virtual void abandonYoungAgent(const YoungAgent& young) = 0;
};

enum class AttemptOutcome {
  Installed,    // the young agent answered and is now the agent executable
  NotAcquired,  // no usable executable was fetched; the web server was not touched
  Abandoned,    // the young agent was stopped and the web server started again
};

// One attempt for `spec`, writing its progress lines to `out`:
//   "Acquiring young agent binary for specification: <spec>"
//   (on a failed download or unusable file: "Failed to acquire young agent binary: <reason>", end)
//   "Succeeded", "Shutting down web server", "Succeeded", "Starting up young agent...",
//   "Startup initiated. Waiting...", "Attempting to ping young agent.", then either
//   "Successfully pinged new agent. Version: <v>" (and, should the swap fail,
//   "Failed to install new agent: <reason>") or "Failed to start agent: <reason>".
// Errors of stopping the server, starting or stopping the young agent are not caught.
AttemptOutcome runUpdateAttempt(UpdateSteps& steps, ProgressLines& out,
                                const domain::AppVersionSpecification& spec);

// Takes version requirements from `box` one after the other and runs an attempt for each; returns
// only after an attempt installed a new agent.
void serveUpdateRequests(context::OneSlotBox<domain::AppVersionSpecification>& box,
                         UpdateSteps& steps, ProgressLines& out);

// The daemon on the calling thread (the main thread), starting the young agent with `runner`,
// downloading through `registry` and stopping and starting the agent's own server through
// `webServer`: never returns; after a successful attempt it ends the process with status 0.
[[noreturn]] void selfUpdateDaemon(context::AgentCtx& ctx, sys::PosixProcessRunner& runner,
                                   apps::RegistryClient& registry,
                                   context::WebServerControl& webServer);

}  // namespace agent::device
