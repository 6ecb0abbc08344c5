#pragma once
// The app routes end to end: the real HTTPS server with the app handlers, the stand-in app-manager
// tool, the test registry over TLS, and curl as the client.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "apps/handlers.hpp"
#include "auth/guards.hpp"
#include "context/agent_ctx.hpp"
#include "daemon/web_server.hpp"
#include "db/pool.hpp"
#include "support.hpp"
#include "support/fake_clock.hpp"
#include "support/recording_logger.hpp"
#include "sys/clock.hpp"
#include "sys/process.hpp"

namespace agent::apps::testing {

using LogLines = agent::testing::RecordingLogger;

struct Answer {
  int status = 0;
  std::string contentType;
  std::string body;
  // Parses on each call and throws when the body is not JSON.
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

class AppRoutes : public ::testing::Test {
 protected:
  // 2021-03-04T05:06:07.0089999Z
  static constexpr std::int64_t kNowNs = 1614834367008999900;

  // Authentication is off by default; a test that wants it on calls start(false), which first ends
  // the server started here.
  void SetUp() override { start(true); }
  void TearDown() override {
    // No run of the tool saw a descriptor of the agent: not the listening socket, not a
    // connection, not another request's pipe.
    for (const auto& run : appmgr_.log()) {
      EXPECT_EQ(run["fds"], nlohmann::json::array()) << run.dump();
    }
    // Must come before the members go: destroying a joinable std::thread terminates the process,
    // and the server still uses the context and handlers.
    stop();
  }

  void start(bool disableAuth) {
    stop();
    config::AppSettings settings = settingsFor(registry_, dir_.path());
    settings.settingsDisableAuth = disableAuth;
    logger_ = std::make_shared<LogLines>();
    auto pool = std::make_shared<db::Pool>((dir_.path() / "agent.sqlite3").string(), 2);
    ctx_ = std::make_unique<context::AgentCtx>(settings, pool, logger_);

    daemon::WebServerOptions o;
    o.transport.host = config::listenHostFromText("127.0.0.1");
    o.transport.port = 0;
    o.transport.certFile = testCaDir() / "server.pem";
    o.transport.keyFile = testCaDir() / "server.key";
    o.sessionKeyFile = dir_.path() / "client_session_key.aes";
    o.transport.ioThreads = 1;
    o.transport.workerThreads = 4;
    o.transport.alpnProtocols = {"http/1.1"};
    o.pipeline.accessLogSink = [](std::string_view) {};  // only the handlers' lines are kept
    o.pipeline.guards = auth::applyGuard;                // the key guards as the agent wires them
    o.pipeline.keyGuards = !disableAuth;
    AppHandlers* h = &handlers_;
    o.handlers.bind(web::Endpoint::GetInstalledAppsR,
                    [h](const auto& c) { return h->getInstalledAppsR(c); });
    o.handlers.bind(web::Endpoint::PostStartServerAppR,
                    [h](const auto& c, const auto& id) { return h->postStartServerAppR(c, id); });
    o.handlers.bind(web::Endpoint::PostStopServerAppR,
                    [h](const auto& c, const auto& id) { return h->postStopServerAppR(c, id); });
    o.handlers.bind(web::Endpoint::GetAppConfigR,
                    [h](const auto& c, const auto& id) { return h->getAppConfigR(c, id); });
    o.handlers.bind(web::Endpoint::PatchAppConfigR,
                    [h](const auto& c, const auto& id) { return h->patchAppConfigR(c, id); });
    o.handlers.bind(web::Endpoint::PostInstallNewAppR,
                    [h](const auto& c) { return h->postInstallNewAppR(c); });
    o.handlers.bind(web::Endpoint::GetAvailableAppsR,
                    [h](const auto& c) { return h->getAvailableAppsR(c); });
    o.handlers.bind(web::Endpoint::GetAvailableAppByIdR,
                    [h](const auto& c, const auto& id) { return h->getAvailableAppByIdR(c, id); });
    std::promise<std::uint16_t> bound;
    auto port = bound.get_future();
    o.transport.onListening = [&bound](std::uint16_t p) { bound.set_value(p); };
    server_ = std::thread([this, o = std::move(o)]() mutable {
      try {
        daemon::startWebServer(*ctx_, std::move(o));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "server: " << e.what();
      }
    });
    port_ = port.get();
  }

  void stop() {
    if (server_.joinable()) {
      daemon::stopWebServer(*ctx_);
      server_.join();
    }
  }

  // One request with curl; `body` is sent (with the content type) when given.
  Answer call(const std::string& method, const std::string& path,
              std::optional<std::string> body = std::nullopt,
              std::string contentType = "application/json") {
    std::vector<std::string> args = {"-sS",
                                     "--cacert",
                                     caFile(),
                                     "-X",
                                     method,
                                     "-H",
                                     "Accept: application/json",
                                     "-w",
                                     "\n%{http_code}\n%{content_type}"};
    // An empty string still counts as a body. --data-binary reads stdin unchanged, line breaks
    // included.
    if (body) {
      args.insert(args.end(), {"-H", "Content-Type: " + contentType, "--data-binary", "@-"});
    }
    args.push_back("https://localhost:" + std::to_string(port_) + path);
    sys::StatusResult r = curlRunner_.runStatus("curl", args, body.value_or(""));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Answer a;
    // Searched from the end, as the body may hold line breaks itself. For {"a":1}, 200 and
    // application/json, typeAt is 11 and codeAt is 7, so the status is the 3 characters from 8 and
    // the body the first 7.
    std::size_t typeAt = r.out.rfind('\n');
    std::size_t codeAt = r.out.rfind('\n', typeAt - 1);
    a.contentType = r.out.substr(typeAt + 1);
    a.status = std::stoi(r.out.substr(codeAt + 1, typeAt - codeAt - 1));
    a.body = r.out.substr(0, codeAt);
    return a;
  }

  // The argument vectors the tool was run with, in order.
  std::vector<std::vector<std::string>> toolRuns() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& l : appmgr_.log()) {
      out.push_back(l["argv"].get<std::vector<std::string>>());
    }
    return out;
  }

  AppMgrStandin appmgr_;
  RegistryServer registry_;
  TempDir dir_;
  outbound::HttpsClient client_{outbound::HttpsClientOptions{caFile()}};
  sys::PosixProcessRunner runner_;
  sys::PosixProcessRunner curlRunner_;
  HttpsRegistryClient registryClient_{client_, runner_};
  agent::testing::FakeClock clock_{sys::WallTime{std::chrono::nanoseconds{kNowNs}}};
  AppHandlers handlers_{AppsEnv{runner_, registryClient_, clock_}};
  std::shared_ptr<LogLines> logger_;
  std::unique_ptr<context::AgentCtx> ctx_;
  std::thread server_;
  std::uint16_t port_ = 0;
};

}  // namespace agent::apps::testing
