/*
 * Answers the app routes by combining the device's tool, through an AppMgr built per request over
 * the shared runner, with the registry client. A handler makes its checks in order, and the first
 * that fails ends the request there: respondWithQbError, orRespondWithQbError and finishWith do
 * not come back, so later lines rely on what was checked. The reading routes join the tool's data
 * with catalogue entries by app id, while the changing routes run a tool command and turn a
 * non-zero exit code into an error answer.
 */
#include "apps/handlers.hpp"

#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "apps/appmgr.hpp"
#include "apps/records.hpp"
#include "context/agent_ctx.hpp"
#include "domain/show.hpp"
#include "lanes/work_lanes.hpp"
#include "web/dispatch.hpp"
#include "web/json_body.hpp"
#include "web/respond_qb_error.hpp"

namespace agent::apps {

namespace {

using domain::AppAction;
using domain::AppStatus;
using http::Response;
using web::HandlerContext;

const config::AppSettings& settingsOf(const HandlerContext& ctx) {
  return ctx.app().agentSettings();
}

// Ends the request with a 500 without any text, so the cause shows at most in the log. Callers
// dereference an optional right after a check that ends here, which holds only because this never
// returns.
[[noreturn]] void emptyInternalError(const HandlerContext& ctx) {
  ctx.finishWith(500, http::kTextContentType, "");
}

// The JSON text of a successful answer goes to the request log before it is sent.
Response logJsonResponse(const HandlerContext& ctx, std::string json) {
  // Logged first, because the next line moves the text out of json.
  logInfo(ctx.logger(), json);
  return http::jsonContent(std::move(json));
}

}  // namespace

std::string logSafeAppId(std::string_view appId) {
  std::string out;
  out.reserve(appId.size());
  for (char ch : appId) {
    // Where char is signed, a byte from 0x80 up would be negative and pass the c < 0x20 test
    // below; as unsigned it is copied unchanged, which keeps UTF-8 text readable.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      // The escape takes four characters and a terminator, so eight bytes are enough: 0x1B becomes
      // \x1B.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// The configuration routes need this because they hand the id to the tool without first finding it
// in the installed list, as start and stop do. "", "-x" and "a/b" are refused; "a-b" passes, and
// so do bytes from 0x80 up.
bool isPlausibleAppId(std::string_view appId) {
  if (appId.empty() || appId.front() == '-') {
    return false;
  }
  for (char ch : appId) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '/' || c < 0x20 || c == 0x7F) {
      return false;
    }
  }
  return true;
}

Response AppHandlers::getInstalledAppsR(const HandlerContext& ctx) {
  // Taken once, before the tool runs, so all items of one answer carry the same time.
  sys::WallTime now = env_.clock.now();
  AppMgr appmgr(env_.runner);
  InstalledApps installed = web::orRespondWithQbError(ctx, appmgr.getInstalledApps());
  std::vector<InstalledAppRes> items;
  if (installed.installedApps.empty()) {
    return web::jsonListTypedContent(items, installedAppResToJson);  // no registry request
  }
  // One catalogue read for all of them, keeping only their entries: the answer is one state of
  // the catalogue, and the registry serves it once however many apps are installed.
  std::set<std::string> ids;
  for (const auto& app : installed.installedApps) {
    ids.insert(app.first.serverAppId);
  }
  std::map<std::string, domain::StoreApp> stores =
      env_.registry.getStoreApps(settingsOf(ctx), std::move(ids), ctx.request().gone);
  items.reserve(installed.installedApps.size());
  for (auto& [server, status] : installed.installedApps) {
    auto store = stores.find(server.serverAppId);
    // One installed app without a catalogue entry fails the whole answer; it is not left out
    // silently.
    if (store == stores.end()) {
      ctx.finishWith(500, http::kTextContentType, "Invalid Installed App");
    }
    // The tool's ids are unique, so each entry is taken once.
    items.push_back(InstalledAppRes{{std::move(store->second), std::move(server), status, now}});
  }
  return web::jsonListTypedContent(items, installedAppResToJson);
}

// The checks run in a fixed order: installed, configured, stopped. An app that is both
// unconfigured and running is therefore reported as not configured, and starting a running app is
// an error that names its state, not a success.
Response AppHandlers::postStartServerAppR(const HandlerContext& ctx, const std::string& appId) {
  AppMgr appmgr(env_.runner);
  std::optional<InstalledApp> app = web::orRespondWithQbError(ctx, appmgr.getInstalledApp(appId));
  if (!app) {
    web::respondWithQbError(ctx, domain::AppNotInstalledE{appId});
  }
  if (!app->first.serverAppIsConfigured) {
    web::respondWithQbError(ctx, domain::AppNotConfiguredE{appId});
  }
  if (app->second != AppStatus::Stopped) {
    web::respondWithQbError(
        ctx, domain::AppStateActionIncompatibleE{appId, app->second, AppAction::Start});
  }
  if (sys::ExitCode code = appmgr.startApp(appId); code != 0) {
    web::respondWithQbError(ctx, domain::AppMgrE{"start", code});
  }
  return http::emptyContent();
}

// Unlike start, a missing app gets a plain-text 404, and the configuration is not looked at.
// Running and Restarting are the two states that may be stopped; another state is reported
// together with the refused action.
Response AppHandlers::postStopServerAppR(const HandlerContext& ctx, const std::string& appId) {
  AppMgr appmgr(env_.runner);
  std::optional<InstalledApp> app = web::orRespondWithQbError(ctx, appmgr.getInstalledApp(appId));
  if (!app) {
    ctx.finishWith(404, http::kTextContentType, appId + " is not installed");
  }
  if (app->second != AppStatus::Running && app->second != AppStatus::Restarting) {
    web::respondWithQbError(
        ctx, domain::AppStateActionIncompatibleE{appId, app->second, AppAction::Stop});
  }
  if (sys::ExitCode code = appmgr.stopApp(appId); code != 0) {
    web::respondWithQbError(ctx, domain::AppMgrE{"stop", code});
  }
  return http::emptyContent();
}

Response AppHandlers::getAppConfigR(const HandlerContext& ctx, const std::string& appId) {
  // An id the tool would read as an option or a path never reaches its command line.
  if (!isPlausibleAppId(appId)) {
    web::respondWithQbError(ctx, domain::AppNotInstalledE{appId});
  }
  // Output that cannot be read becomes an error answer here, but a run that exits non-zero raises
  // sys::CommandFailure, which leaves the handler as an exception.
  nlohmann::json config = web::orRespondWithQbError(ctx, AppMgr(env_.runner).getAppConfig(appId));
  return http::jsonContent(domain::renderJson(domain::JsonValue(config)));
}

// The id is checked before the body is read, so an implausible id is answered as not installed
// whatever the body holds. The installed list is not consulted: a plausible id goes straight to
// the tool.
Response AppHandlers::patchAppConfigR(const HandlerContext& ctx, const std::string& appId) {
  if (!isPlausibleAppId(appId)) {
    web::respondWithQbError(ctx, domain::AppNotInstalledE{appId});
  }
  nlohmann::json value = web::requireJsonBody(ctx);
  if (sys::ExitCode code = AppMgr(env_.runner).configureApp(appId, value); code != 0) {
    web::respondWithQbError(ctx, domain::AppMgrE{"configure", code});
  }
  return http::emptyContent();
}

// The order matters: the catalogue entry is fetched first, so an id the registry does not know
// never reaches the tool, and the list is read after the install to confirm the result. A missing
// entry, a failed install and an app still absent afterwards all give the same empty 500; the log
// lines show how far the request came.
Response AppHandlers::postInstallNewAppR(const HandlerContext& ctx) {
  InstallNewAppReq req = web::requireCheckJsonBody(ctx, parseInstallNewAppReq);
  sys::WallTime now = env_.clock.now();
  // A reference into req that is used down to the last lookup, so the install request below copies
  // the fields and does not move them.
  const std::string& id = req.installNewAppId;
  logInfo(ctx.logger(), "Preparing to install new application: " + logSafeAppId(id));
  std::optional<domain::StoreApp> store =
      env_.registry.getStoreApp(settingsOf(ctx), id, ctx.request().gone);
  if (!store) {
    emptyInternalError(ctx);
  }
  logInfo(ctx.logger(), "Installing new application: " + logSafeAppId(id));
  AppMgr appmgr(env_.runner);
  if (appmgr.installApp(AppMgrInstallApp{id, req.installNewAppVersion}) != 0) {
    emptyInternalError(ctx);
  }
  logInfo(ctx.logger(), "Checking New Install: " + logSafeAppId(id));
  std::optional<InstalledApp> app = web::orRespondWithQbError(ctx, appmgr.getInstalledApp(id));
  if (!app) {
    emptyInternalError(ctx);
  }
  InstalledAppRes res{{std::move(*store), std::move(app->first), app->second, now}};
  return logJsonResponse(ctx, renderInstalledAppRes(res));
}

Response AppHandlers::getAvailableAppsR(const HandlerContext& ctx) {
  domain::Result<RegistryRes, std::string> catalogue =
      env_.registry.getAvailableApps(settingsOf(ctx), ctx.request().gone, CatalogueDetail::Summary);
  if (!catalogue) {
    // The registry's error text goes to the log only; the client sees an empty 500.
    logError(ctx.logger(), domain::showText(catalogue.error()));
    emptyInternalError(ctx);
  }
  AvailableAppsRes res;
  if (catalogue->registryApps.empty()) {
    return logJsonResponse(ctx, renderAvailableAppsRes(res));  // no tool run
  }
  // One list of the tool for all the catalogue's apps: one tool run a request, and one state of
  // the device in the answer.
  InstalledApps installed = web::orRespondWithQbError(ctx, AppMgr(env_.runner).getInstalledApps());
  // The keys are views into the ids held by installed, so that list must stay alive and unchanged
  // while the map is in use.
  std::map<std::string_view, domain::AppVersion> versions;
  for (const auto& [server, status] : installed.installedApps) {
    versions.emplace(server.serverAppId, server.serverAppVersionInstalled);
  }
  res.availableApps.reserve(catalogue->registryApps.size());
  for (auto& store : catalogue->registryApps) {
    // Stays empty for an app that is not installed, which the answer shows as a null
    // versionInstalled.
    std::optional<domain::AppVersion> version;
    if (auto v = versions.find(store.storeAppId); v != versions.end()) {
      version = v->second;
    }
    // The entry may be moved only now, since the lookup above reads its id.
    res.availableApps.emplace_back(std::move(store), version);
  }
  return logJsonResponse(ctx, renderAvailableAppsRes(res));
}

Response AppHandlers::getAvailableAppByIdR(const HandlerContext& ctx, const std::string& appId) {
  // A client without the owner's key reads within the memory that all such reads share, held
  // until its answer is made.
  std::optional<CatalogueLease> lease;
  if (!ctx.app().agentSettings().settingsDisableAuth &&
      !ctx.request().vault.get(ctx.app().agentAuthKeySlot())) {
    lease.emplace(publicCatalogueBudget());
  }
  std::optional<domain::StoreApp> store;
  try {
    store = env_.registry.getStoreApp(settingsOf(ctx), appId, ctx.request().gone,
                                      lease ? &*lease : nullptr);
  } catch (const CatalogueBusyError&) {
    // When the shared memory is used up, the client gets the service-unavailable answer instead of
    // waiting or seeing a 500.
    throw web::EarlyResponse{lanes::serviceUnavailable()};
  }
  if (!store) {
    ctx.finishWith(404, http::kTextContentType, "Not Found");
  }
  // Asked only once the catalogue entry is found, so an unknown id costs no tool run.
  std::optional<InstalledApp> app =
      web::orRespondWithQbError(ctx, AppMgr(env_.runner).getInstalledApp(appId));
  std::optional<domain::AppVersion> installed;
  if (app) {
    installed = app->first.serverAppVersionInstalled;
  }
  AvailableAppFullRes res{{std::move(*store), installed}};
  return logJsonResponse(ctx, renderAvailableAppFullRes(res));
}

}  // namespace agent::apps
