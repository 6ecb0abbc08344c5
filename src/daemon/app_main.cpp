#include "daemon/app_main.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "apps/appmgr.hpp"
#include "auth/product_key.hpp"
#include "config/constants.hpp"
#include "config/settings.hpp"
#include "daemon/handler_table.hpp"
#include "daemon/services.hpp"
#include "daemon/shutdown.hpp"
#include "db/authorized_key.hpp"
#include "db/authorized_key_migration.hpp"
#include "db/migration.hpp"
#include "db/pool.hpp"
#include "device/network.hpp"
#include "device/ssl.hpp"
#include "device/zeroconf.hpp"
#include "domain/error.hpp"
#include "sys/memory.hpp"
#include "sys/stop_signals.hpp"

namespace agent::daemon {

namespace {
constexpr std::string_view kSoftResetArg = "--soft-reset";
}  // namespace

bool isSoftReset(const std::vector<std::string>& args) {
  return args.size() == 1 && args.front() == kSoftResetArg;
}

std::vector<std::string> settingsFileArgs(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  for (const auto& a : args) {
    if (a != kSoftResetArg) {
      files.push_back(a);
    }
  }
  return files;
}

void runStartup(StartupSteps& steps, device::ProgressLines& out, const StartupOptions& options) {
  out.line(std::string("Spinning up application with disabled request authorization: ") +
           (options.disableAuth ? "True" : "False"));
  if (options.softReset) {
    steps.softReset();
  }

  out.line("Connecting to Internet");
  while (!steps.checkInternet()) {
    steps.pause(kInternetRetryPause);
  }
  out.line("Internet Connected");

  out.line("Checking AppMgr version");
  auto version = steps.appMgrVersion();
  if (!version || !domain::satisfiesSpec(*version, options.appMgrVersionSpec)) {
    steps.selfUpdateAppMgr(options.appMgrVersionSpec);
    auto again = steps.appMgrVersion();
    if (!again) {
      out.line("TODO retry loop. Oh god no: " + again.error());
    }
  }
  out.line("AppMgr version valid");

  out.line("Setting up Tor");
  steps.torRepair();
  out.line("Tor Setup Complete");

  out.line("Setting up SSL");
  steps.setupSsl();
  out.line("SSL Setup Complete");

  out.line("Executing migrations");
  if (auto db = db::findDatabaseVersion(steps.workingDirectoryNames())) {
    steps.runMigrations(db->version, options.agentVersion);
    if (auto renamed = db::migratedDatabaseName(*db, options.agentVersion)) {
      steps.renameFile(db->name, *renamed);
    }
  }
  out.line("Migrations complete");

  out.line("Starting web server");
  steps.startWebServer();
  out.line("Web server running");

  out.line("Broadcasting ZeroConf");
  steps.publishZeroConf();
  out.line("ZeroConf Broadcasting");

  out.line("Kicking off self-updater daemon");
  steps.runSelfUpdateDaemon();
}

namespace {

// The start-up steps on the real system, over the one context and the services.
class AgentStartupSteps final : public StartupSteps {
 public:
  AgentStartupSteps(context::AgentCtx& ctx, Services& services, AgentWebServerControl& webServer)
      : ctx_(ctx), services_(services), runner_(services.runner), webServer_(webServer) {}

  void softReset() override {
    ctx_.agentDbPool().run([](db::Connection& c) { db::deleteAllAuthorizedKeys(c); });
  }
  bool checkInternet() override { return device::checkInternet(services_.resolver); }
  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
  domain::Result<domain::AppVersion, std::string> appMgrVersion() override {
    auto v = apps::AppMgr(runner_).getAppMgrVersion();
    if (!v) {
      return domain::failure(domain::showQbError(0, v.error(), ""));
    }
    return *v;
  }
  void selfUpdateAppMgr(const domain::AppVersionSpecification& spec) override {
    // The output runner: empty input, output captured and dropped, standard error the agent's;
    // a non-zero exit throws and ends start-up. Output past the capture limit is dropped as well:
    // the tool succeeded, and its output is not read.
    try {
      runner_.runOutput(std::string(apps::kAppMgrExecutable),
                        {"self-update", domain::renderAppVersionSpecification(spec)}, "");
    } catch (const sys::OutputTooLarge&) {
    }
  }
  void torRepair() override { apps::AppMgr(runner_).torRepair(); }
  void setupSsl() override { device::setupSsl(runner_, ctx_.agentLogger()); }
  std::vector<std::string> workingDirectoryNames() override {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  void runMigrations(const domain::AppVersion& from, const domain::AppVersion& to) override {
    ctx_.agentDbPool().run([&](db::Connection& c) {
      auto r = db::runMigrations(c, from, to);
      if (!r) {
        throw domain::QbException(r.error());
      }
    });
  }
  void renameFile(const std::string& from, const std::string& to) override {
    std::filesystem::rename(from, to);
  }
  void startWebServer() override { webServer_.start(); }
  void publishZeroConf() override { device::publishZeroConf(ctx_, runner_); }
  void runSelfUpdateDaemon() override {
    device::selfUpdateDaemon(ctx_, services_.runner, services_.registry, webServer_);
  }

 private:
  context::AgentCtx& ctx_;
  Services& services_;
  sys::ProcessRunner& runner_;
  AgentWebServerControl& webServer_;
};

std::unique_ptr<context::AgentCtx> makeAgentCtx(const config::AppSettings& settings,
                                                const Services& services) {
  auto pool = std::make_shared<db::Pool>(settings.settingsDatabase.databaseFile,
                                         settings.settingsDatabase.databasePoolSize);
  pool->run([&services](db::Connection& c) {
    // The migration's lines go to standard error once it ends, also when a step fails.
    std::ostringstream lines;
    try {
      db::modelMigration(c, lines);
    } catch (...) {
      services.standardError->writeLine(lines.str());
      throw;
    }
    services.standardError->writeLine(lines.str());
  });
  return std::make_unique<context::AgentCtx>(settings, std::move(pool), services.logger,
                                             http::newVaultKey(), services.standardError);
}

}  // namespace

int appMain(int argc, char** argv) {
  // One arena for each I/O thread and one for the rest: one per thread would keep what each thread
  // ever freed, and I/O threads sharing one would wait for each other's allocations. Large blocks
  // get pages of their own, so a flood's bodies and answers leave no free heap behind, and the
  // trim threshold stays where the heaps of the I/O threads can give their free end back after a
  // load. Both settings hold for every thread, so they come before the first one.
  sys::limitAllocatorArenas(sys::arenasForCores());
  sys::fixAllocatorThresholds();
  sys::blockStopSignals();
  Services services;
  device::LoggerProgressLines out(*services.logger);
  std::unique_ptr<context::AgentCtx> ctx;
  // Declared here: the web server they serve may still run after a failed start-up.
  std::unique_ptr<AgentHandlers> handlers;
  std::unique_ptr<AgentWebServerControl> webServer;
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    config::AppSettings settings = config::loadAppSettings(args, *services.logger);
    services.logger->setShouldLogAll(settings.settingsShouldLogAll);
    ctx = makeAgentCtx(settings, services);
    // A stop signal that came before this point waits here, pending.
    sys::StopSignalWatcher stopSignals([&ctx, &services, &out](int signo) {
      shutDownAgent(*ctx, services.runner.children(), out, signo);
    });
    handlers = std::make_unique<AgentHandlers>(
        apps::AppsEnv{services.runner, services.registry, services.clock}, auth::productKeyPath());
    webServer = std::make_unique<AgentWebServerControl>(*ctx, *handlers, services.clock);
    AgentStartupSteps steps(*ctx, services, *webServer);
    StartupOptions options{settings.settingsDisableAuth, isSoftReset(args),
                           settings.settingsAppMgrVersionSpec, config::agentVersion()};
    runStartup(steps, out, options);
  } catch (const std::exception& e) {
    if (stopInProgress()) {
      // The stop ends the process, within its bound.
      for (;;) {
        std::this_thread::sleep_for(kLongestStop);
      }
    }
    // A QbException's text is the error's display form.
    std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "agent";
    // One write, so that no line of another thread lands inside it; after the log lines that
    // led to it.
    std::string line = program + ": " + e.what() + "\n";
    services.logger->flush(std::chrono::steady_clock::now() + sys::kLogFlushGrace);
    services.standardError->writeLine(line);
  }
  // The web server, the stop-signal watcher and the update daemon's helpers may still run: the
  // server stops first, and the process ends without exit()'s clean-up under their feet.
  if (ctx) {
    stopWebServerWithin(*ctx, kStopGrace);
  }
  services.logger->stop(std::chrono::steady_clock::now() + sys::kLogFlushGrace);
  sys::endProcess(1);
}

}  // namespace agent::daemon
