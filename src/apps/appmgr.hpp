#pragma once
// The device's app-manager tool: every command the agent sends it, and how its answers are read.
//
// Each call runs the tool once on the calling thread and blocks until it
// has exited. A tool that cannot be started raises sys::ProcessStartError; a non-zero exit of a
// command run with the output runner raises sys::CommandFailure. Neither is a QbError.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/app.hpp"
#include "domain/error.hpp"
#include "domain/json_read.hpp"
#include "domain/result.hpp"
#include "domain/status.hpp"
#include "domain/version.hpp"
#include "sys/process.hpp"

namespace agent::apps {

inline constexpr std::string_view kAppMgrExecutable = "appmgr";

// The command labels of the tool's parse errors (fixed texts, not the real argument lists).
inline constexpr std::string_view kVersionLabel = "--version";
inline constexpr std::string_view kInfoLabel = "info -c --json";
inline constexpr std::string_view kListLabel = "list --json";

using InstalledApp = std::pair<domain::ServerApp, domain::AppStatus>;

// The tool's status list: one pair per installed app, ids unique, in no defined order.
struct InstalledApps {
  std::vector<InstalledApp> installedApps;
  bool operator==(const InstalledApps&) const = default;
};
// InstalledApps {installedApps = [(ServerApp {...},Running),...]}; in parentheses above 10.
void showsPrec(int prec, const InstalledApps& apps, std::string& out);

// The install command's argument: the app id and the requested version text. Only the id reaches
// the tool.
struct AppMgrInstallApp {
  std::string appId;
  std::string version;
};

// ---- Reading the tool's answers (pure) ----

// The status list document: an object of app id -> {"version", "status", "tor_address",
// "configured"}; any fault in any member refuses the whole list.
domain::JsonResult<InstalledApps> parseInstalledApps(const nlohmann::json& value);
// The whole output of "list -s --json": exactly one JSON value with white space around it.
// Unreadable output (nested deeper than domain::kMaxJsonDepth included) is AppMgrParseE with the
// output as message, cut to domain::kQuotedExcerptBytes.
domain::Result<InstalledApps, domain::QbError> readInstalledAppsOutput(const std::string& output);
// The exit status and output of "semver".
domain::Result<domain::AppVersion, domain::QbError> readVersionOutput(const sys::StatusResult& r);
// The output of "info ID -c --json": the first JSON value, whose "config" member holds "spec" and
// "config"; the rest of the output is not looked at. Gives {"spec": S, "config": C}.
domain::Result<nlohmann::json, domain::QbError> readAppConfigOutput(const std::string& output);

// ---- The commands ----

class AppMgr {
 public:
  explicit AppMgr(sys::ProcessRunner& runner) : runner_(runner) {}

  // "stop ID" / "start ID": the exit status; whatever the tool printed is dropped.
  sys::ExitCode stopApp(const std::string& appId);
  sys::ExitCode startApp(const std::string& appId);
  // "semver": the tool's version, or AppMgrParseE "--version" ("Exit code: N" for a failed run,
  // an empty message for an output that is no version).
  domain::Result<domain::AppVersion, domain::QbError> getAppMgrVersion();
  // "info ID -c --json" (output runner): {"spec": S, "config": C} or AppMgrParseE.
  domain::Result<nlohmann::json, domain::QbError> getAppConfig(const std::string& appId);
  // "configure ID --stdin" with the value as YAML on standard input, or "configure ID" with an
  // empty input when there is no value. The exit status.
  sys::ExitCode configureApp(const std::string& appId, const std::optional<nlohmann::json>& value);
  // "install --no-cache ID": the exit status.
  sys::ExitCode installApp(const AppMgrInstallApp& request);
  // The shell command line "appmgr tor repair": its exit status.
  sys::ExitCode torRepair();
  // "list -s --json" (output runner), read strictly; AppMgrParseE "list --json" with the output
  // (its beginning, when long) as message when it does not read or is larger than
  // sys::kMaxCapturedOutput.
  domain::Result<InstalledApps, domain::QbError> getInstalledApps();
  // The installed app with exactly this id, or nothing; errors as getInstalledApps.
  domain::Result<std::optional<InstalledApp>, domain::QbError> getInstalledApp(
      const std::string& appId);

 private:
  sys::StatusResult status(std::vector<std::string> args, std::string_view input = {});
  // The output runner's answer, or AppMgrParseE `label` quoting the beginning of an output past
  // sys::kMaxCapturedOutput.
  domain::Result<std::string, domain::QbError> output(std::string_view label,
                                                      std::vector<std::string> args);

  sys::ProcessRunner& runner_;
};

}  // namespace agent::apps
