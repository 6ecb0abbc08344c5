/*
 * Runs the app-manager tool through runner_ and turns what comes back into domain values. Commands
 * judged by exit code go through status(), those whose printed text is the answer go through
 * output(), and torRepair alone uses a shell line. The free reader functions take finished output,
 * so they work without starting a process. Unusable output becomes an AppMgrParseE that carries
 * the label of the command it came from.
 */
#include "apps/appmgr.hpp"

#include "apps/yaml_json.hpp"
#include "domain/json_parse.hpp"
#include "domain/show.hpp"

namespace agent::apps {

namespace {

using domain::AppMgrParseE;
using domain::failure;
using domain::QbError;

const std::string kProgram(kAppMgrExecutable);

// The app id is the key of the enclosing object, not a field of the record.
// {"lnd":{"version":"0.9.0","status":"STOPPED","tor_address":"l.onion","configured":false}} gives
// a ServerApp of "lnd", 0.9.0, "l.onion" and false, paired with the stopped status.
InstalledApp readRecord(const std::string& appId, const domain::JsonIn& in) {
  in.requireObject("app status");
  domain::AppVersion version = domain::appVersionParser(in.member("version"));
  domain::AppStatus status = domain::appStatusParser(in.member("status"));
  std::string tor = domain::readText(in.member("tor_address"));
  bool configured = domain::readBool(in.member("configured"));
  return {domain::ServerApp{appId, version, std::move(tor), configured}, status};
}

}  // namespace

void showsPrec(int prec, const InstalledApps& apps, std::string& out) {
  domain::ShowCon(prec, "InstalledApps", out).field("installedApps", apps.installedApps).done();
}

domain::JsonResult<InstalledApps> parseInstalledApps(const nlohmann::json& value) {
  return domain::runJsonReader(value, [](const domain::JsonIn& in) {
    in.requireObject("installed apps");
    InstalledApps apps;
    // nlohmann::json keeps object keys sorted, so apps come out in id order, not in the order
    // printed. An empty object gives an empty list, not an error.
    for (const auto& [id, record] : in.json().items()) {
      apps.installedApps.push_back(readRecord(id, in.member(id)));
    }
    return apps;
  });
}

// Malformed JSON and JSON of the wrong shape end in the same error: it quotes the raw output and
// drops the parser's own reason.
domain::Result<InstalledApps, QbError> readInstalledAppsOutput(const std::string& output) {
  auto refuse = [&] {
    return failure(QbError(AppMgrParseE{std::string(kListLabel), domain::quotedExcerpt(output)}));
  };
  auto doc = domain::parseJson(output);
  if (!doc) {
    return refuse();
  }
  auto apps = parseInstalledApps(*doc);
  if (!apps) {
    return refuse();
  }
  return std::move(apps).value();
}

// The exit code is judged first, so text printed by a failed run is not read: exit code 1 yields
// the detail "Exit code: 1".
domain::Result<domain::AppVersion, QbError> readVersionOutput(const sys::StatusResult& r) {
  if (r.exitCode != 0) {
    return failure(QbError(
        AppMgrParseE{std::string(kVersionLabel), "Exit code: " + std::to_string(r.exitCode)}));
  }
  // Oversized output is not parsed at all and ends in the same empty-detail error as unreadable
  // text.
  std::optional<domain::AppVersion> v =
      r.outTooLarge ? std::nullopt : domain::readAppVersion(r.out);
  if (!v) {
    return failure(QbError(AppMgrParseE{std::string(kVersionLabel), ""}));
  }
  return *v;
}

// Lifts the two inner values out of their wrapper: {"config":{"spec":S,"config":C}} becomes
// {"spec":S,"config":C}, and other keys are dropped.
domain::Result<nlohmann::json, QbError> readAppConfigOutput(const std::string& output) {
  auto refuse = [&] {
    return failure(QbError(AppMgrParseE{std::string(kInfoLabel), domain::quotedExcerpt(output)}));
  };
  // The first complete value counts; whatever follows it is not examined.
  auto parsed = domain::parseJson(output, domain::JsonTail::Ignored);
  if (!parsed || !parsed->is_object()) {
    return refuse();
  }
  nlohmann::json& doc = *parsed;
  auto outer = doc.find("config");
  if (outer == doc.end() || !outer->is_object()) {
    return refuse();
  }
  auto spec = outer->find("spec");
  auto config = outer->find("config");
  // Only presence is required here; a null under either key is passed on as it is.
  if (spec == outer->end() || config == outer->end()) {
    return refuse();
  }
  nlohmann::json out = nlohmann::json::object();
  out["spec"] = std::move(*spec);
  out["config"] = std::move(*config);
  return out;
}

sys::StatusResult AppMgr::status(std::vector<std::string> args, std::string_view input) {
  return runner_.runStatus(kProgram, args, input);
}

// Only OutputTooLarge becomes an error value; other exceptions from the runner reach the caller.
domain::Result<std::string, QbError> AppMgr::output(std::string_view label,
                                                    std::vector<std::string> args) {
  try {
    return runner_.runOutput(kProgram, args, {});
  } catch (const sys::OutputTooLarge& e) {
    return failure(QbError(AppMgrParseE{std::string(label), e.excerpt()}));
  }
}

sys::ExitCode AppMgr::stopApp(const std::string& appId) { return status({"stop", appId}).exitCode; }

sys::ExitCode AppMgr::startApp(const std::string& appId) {
  return status({"start", appId}).exitCode;
}

// Uses status() because the reader needs the exit code and the outTooLarge flag along with the
// text.
domain::Result<domain::AppVersion, QbError> AppMgr::getAppMgrVersion() {
  return readVersionOutput(status({"semver"}));
}

domain::Result<nlohmann::json, QbError> AppMgr::getAppConfig(const std::string& appId) {
  auto out = output(kInfoLabel, {"info", appId, "-c", "--json"});
  if (!out) {
    return failure(std::move(out).error());
  }
  return readAppConfigOutput(*out);
}

// An absent value runs the command without "--stdin" or input. A JSON null still counts as a value
// and is sent as YAML.
sys::ExitCode AppMgr::configureApp(const std::string& appId,
                                   const std::optional<nlohmann::json>& value) {
  if (!value) {
    return status({"configure", appId}).exitCode;
  }
  return status({"configure", appId, "--stdin"}, jsonToYaml(*value)).exitCode;
}

sys::ExitCode AppMgr::installApp(const AppMgrInstallApp& request) {
  return status({"install", "--no-cache", request.appId}).exitCode;
}

// This shell line is built from constants only; app ids elsewhere travel as separate arguments,
// which keeps a shell from reinterpreting them.
sys::ExitCode AppMgr::torRepair() { return runner_.runShell(kProgram + " tor repair"); }

domain::Result<InstalledApps, QbError> AppMgr::getInstalledApps() {
  auto out = output(kListLabel, {"list", "-s", "--json"});
  if (!out) {
    return failure(std::move(out).error());
  }
  return readInstalledAppsOutput(*out);
}

// Fetches the whole list on each call. An app that is not installed is a success holding an empty
// optional, distinct from a failed listing.
domain::Result<std::optional<InstalledApp>, QbError> AppMgr::getInstalledApp(
    const std::string& appId) {
  auto apps = getInstalledApps();
  if (!apps) {
    return failure(std::move(apps).error());
  }
  for (auto& entry : apps->installedApps) {
    if (entry.first.serverAppId == appId) {
      return std::optional<InstalledApp>(std::move(entry));
    }
  }
  return std::optional<InstalledApp>();
}

}  // namespace agent::apps
