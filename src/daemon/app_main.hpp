#pragma once
// The program's entry and its start-up sequence: settings, the application context, then in a
// fixed order the optional owner-key reset, the internet wait, the app-manager check, the Tor
// repair, the TLS set-up, the database migrations, the web server, the zero-configuration
// announcement and, last, the self-update daemon on the main thread.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/self_update.hpp"
#include "domain/result.hpp"
#include "domain/version.hpp"

namespace agent::daemon {

// True only for the argument list that is exactly "--soft-reset".
bool isSoftReset(const std::vector<std::string>& args);
// The settings files named on the command line: every argument but "--soft-reset".
std::vector<std::string> settingsFileArgs(const std::vector<std::string>& args);

struct StartupOptions {
  bool disableAuth = false;
  bool softReset = false;
  domain::AppVersionSpecification appMgrVersionSpec;
  domain::AppVersion agentVersion;
};

// The effects of the start-up steps, so that their order and decisions can be checked alone.
class StartupSteps {
 public:
  virtual ~StartupSteps() = default;
  // Deletes every registered owner key (one transaction).
  virtual void softReset() = 0;
  virtual bool checkInternet() = 0;
  virtual void pause(std::chrono::milliseconds duration) = 0;
  // The tool's version, or the text form of the error that kept it from being read.
  virtual domain::Result<domain::AppVersion, std::string> appMgrVersion() = 0;
  // "appmgr self-update <spec>"; throws when the tool exits with a non-zero status.
  virtual void selfUpdateAppMgr(const domain::AppVersionSpecification& spec) = 0;
  // "appmgr tor repair" through the shell; its status is ignored.
  virtual void torRepair() = 0;
  virtual void setupSsl() = 0;
  virtual std::vector<std::string> workingDirectoryNames() = 0;
  // Migrates the schema (one transaction); throws on failure.
  virtual void runMigrations(const domain::AppVersion& from, const domain::AppVersion& to) = 0;
  // Throws on failure.
  virtual void renameFile(const std::string& from, const std::string& to) = 0;
  // Starts the web server on a thread of its own and returns at once.
  virtual void startWebServer() = 0;
  virtual void publishZeroConf() = 0;
  // Runs the self-update daemon on the calling thread.
  virtual void runSelfUpdateDaemon() = 0;
};

inline constexpr std::chrono::milliseconds kInternetRetryPause{1000};

// The start-up sequence with its progress lines, each written and flushed as it happens.
// Errors of the steps are not caught.
void runStartup(StartupSteps& steps, device::ProgressLines& out, const StartupOptions& options);

// The whole program: reads the arguments and the settings, builds the context and runs the
// start-up, then the self-update daemon; SIGTERM and SIGINT stop it (core/shutdown.hpp). An error
// that escapes is written to standard error as "<program>: <text>"; the web server is stopped and
// the process ends with status 1. It never returns: the process always ends inside.
int appMain(int argc, char** argv);

}  // namespace agent::daemon
