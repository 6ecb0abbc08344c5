// Whole HTTP requests through the server's transport-independent pipeline: CORS, the real
// bearer-token check against an SQLite key table, the framework layers, path cleaning, dispatch
// and the real handlers, with stand-ins for the app-manager tool and the registry.
//
// The input is a request as text: "METHOD TARGET" on the first line, "Name: value" header lines,
// an empty line, then the body. It is cut to what an HTTP transport would hand over (a token
// method, a target without blanks or control characters, header values without CR, LF or NUL).
//
// Promises checked: no exception or fault escapes; no input gets a 5xx answer (except the one
// the install route gives for an app the registry does not offer); answers carry no CR or LF in a
// header and no body where HTTP forbids one; a JSON answer is valid JSON; the access log writes
// one line per request and never the Authorization value.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apps/handlers.hpp"
#include "auth/bearer.hpp"
#include "auth/register_handler.hpp"
#include "context/agent_ctx.hpp"
#include "db/authorized_key.hpp"
#include "db/authorized_key_migration.hpp"
#include "device/status_handler.hpp"
#include "device/tor.hpp"
#include "device/update_handler.hpp"
#include "device/version_handler.hpp"
#include "fuzz/support/check.hpp"
#include "fuzz/support/fakes.hpp"
#include "fuzz/support/keys.hpp"
#include "http/header_text.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/temp_dir.hpp"
#include "web/pipeline.hpp"

using namespace agent;

namespace {

struct Fixture {
  // Database commits are synchronous: a memory-backed folder keeps them fast.
  testing::TempDir tempDir{std::filesystem::is_directory("/dev/shm")
                               ? std::filesystem::path("/dev/shm")
                               : std::filesystem::temp_directory_path()};
  std::filesystem::path dir = tempDir.path();
  std::shared_ptr<testing::RecordingLogger> logger = std::make_shared<testing::RecordingLogger>();
  std::unique_ptr<context::AgentCtx> ctx;
  agent::testing::FakeClock clock{sys::WallTime{std::chrono::seconds{fuzz::kFuzzNowSeconds}}};
  testing::FakeRunner appmgr;
  fuzz::FakeRegistry registry;
  std::unique_ptr<apps::AppHandlers> apps;
  std::unique_ptr<auth::Registrar> registrar;
  std::unique_ptr<web::Pipeline> detailed;
  std::unique_ptr<web::Pipeline> apache;
  std::string accessLog;

  Fixture() {
    fuzz::answerAsAppMgr(appmgr);
    std::ofstream(dir / "product_key") << "fuzz-product-key\n";

    config::AppSettings settings;
    settings.settingsRegistryHost = "registry.example";
    settings.settingsRegistryPort = 443;
    settings.settingsAgentDir = dir.string();
    auto pool = std::make_shared<db::Pool>((dir / "agent.sqlite3").string(), 2);
    pool->run([](db::Connection& c) {
      std::ostringstream ignored;
      db::modelMigration(c, ignored);
      for (const auto& row : fuzz::fixedKeyRows()) {
        db::insertAuthorizedKey(c, row.key);
      }
    });
    ctx = std::make_unique<context::AgentCtx>(settings, pool, logger);

    apps = std::make_unique<apps::AppHandlers>(apps::AppsEnv{appmgr, registry, clock});
    registrar = std::make_unique<auth::Registrar>((dir / "product_key").string(), clock);

    web::HandlerTable t;
    t.bind(web::Endpoint::GetVersionR, device::getVersionR);
    t.bind(web::Endpoint::GetServerR, [](const web::HandlerContext& c) {
      return device::serverStatusAnswer(c, [] {
        return domain::Result<domain::AppVersion, domain::QbError>({0, 1, 0});
      });
    });
    auto* a = apps.get();
    t.bind(web::Endpoint::GetInstalledAppsR,
           [a](const auto& c) { return a->getInstalledAppsR(c); });
    t.bind(web::Endpoint::PostStartServerAppR,
           [a](const auto& c, const auto& id) { return a->postStartServerAppR(c, id); });
    t.bind(web::Endpoint::PostStopServerAppR,
           [a](const auto& c, const auto& id) { return a->postStopServerAppR(c, id); });
    t.bind(web::Endpoint::GetAppConfigR,
           [a](const auto& c, const auto& id) { return a->getAppConfigR(c, id); });
    t.bind(web::Endpoint::PatchAppConfigR,
           [a](const auto& c, const auto& id) { return a->patchAppConfigR(c, id); });
    t.bind(web::Endpoint::PostInstallNewAppR,
           [a](const auto& c) { return a->postInstallNewAppR(c); });
    t.bind(web::Endpoint::GetAvailableAppsR,
           [a](const auto& c) { return a->getAvailableAppsR(c); });
    t.bind(web::Endpoint::GetAvailableAppByIdR,
           [a](const auto& c, const auto& id) { return a->getAvailableAppByIdR(c, id); });
    t.bind(web::Endpoint::PostUpdateAgentR, device::postUpdateAgentR);
    auto* r = registrar.get();
    t.bind(web::Endpoint::PostRegisterR, [r](const web::HandlerContext& c) { return (*r)(c); });
    t.bind(web::Endpoint::GetTorAddressR, [](const web::HandlerContext&) {
      return http::jsonContent(device::torAddressJson(device::trimTorHostname(" fuzz.onion\n")));
    });

    for (bool detailedLogging : {true, false}) {
      web::PipelineOptions o;
      o.detailedLogging = detailedLogging;
      o.ipFromHeader = !detailedLogging;
      o.bearerCheck = auth::bearerAuthMiddleware(clock, [](std::string_view) {});
      o.accessLogSink = [this](std::string_view line) { accessLog += line; };
      o.now = [] { return static_cast<std::time_t>(fuzz::kFuzzNowSeconds); };
      auto path = std::make_unique<web::Pipeline>(*ctx, *logger, t,
                                                  web::SessionBackend(std::string(96, 's')), o);
      (detailedLogging ? detailed : apache) = std::move(path);
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string keepIf(std::string_view text, bool (*keep)(char)) {
  std::string out;
  for (char c : text) {
    if (keep(c)) {
      out.push_back(c);
    }
  }
  return out;
}

// The request as a transport would hand it over.
http::Request readRequest(std::string_view input) {
  http::Request request;
  std::size_t eol = input.find('\n');
  std::string_view first = input.substr(0, eol);
  input = eol == std::string_view::npos ? std::string_view{} : input.substr(eol + 1);
  std::size_t sp = first.find(' ');
  request.method = keepIf(first.substr(0, sp), isTokenChar);
  if (request.method.empty()) {
    request.method = "GET";
  }
  request.target = keepIf(sp == std::string_view::npos ? "/" : first.substr(sp + 1),
                          [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; });
  if (request.target.empty()) {
    request.target = "/";
  }
  bool declared = false;
  while (!input.empty()) {
    eol = input.find('\n');
    std::string_view line = input.substr(0, eol);
    input = eol == std::string_view::npos ? std::string_view{} : input.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.empty()) {
      break;
    }
    std::size_t colon = line.find(':');
    std::string name = keepIf(line.substr(0, colon), isTokenChar);
    if (name.empty() || colon == std::string_view::npos) {
      continue;
    }
    std::string value = keepIf(http::trimOws(line.substr(colon + 1)),
                               [](char c) { return c != '\r' && c != '\n' && c != '\0'; });
    if (name == "Content-Length" || name == "content-length") {
      declared = true;
      continue;
    }
    request.headers.add(name, value);
  }
  request.body = std::string(input);
  if (declared) {
    request.declaredLength = request.body.size();
    request.headers.set("Content-Length", std::to_string(request.body.size()));
  }
  request.peerAddress = "127.0.0.1";
  http::splitRequestTarget(request);
  return request;
}

bool hasLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void checkResponse(const http::Request& request, const http::Response& response) {
  FUZZ_CHECK(response.status >= 100 && response.status <= 599);
  if (response.status >= 500) {
    // The registry offers no such app: the install handler's documented 500.
    const bool unknownInstall = request.method == "POST" && response.status == 500 &&
                                request.target.starts_with("/v0/apps/install");
    if (!unknownInstall) {
      std::fprintf(stderr, "status %u for %s %s\n", response.status, request.method.c_str(),
                   request.target.c_str());
    }
    FUZZ_CHECK(unknownInstall);
  }
  for (const auto& [name, value] : response.headers.fields()) {
    FUZZ_CHECK(!name.empty() && !hasLineBreak(name) && !hasLineBreak(value));
  }
  if (request.method == "HEAD" || response.status == 304 || response.status == 204 ||
      response.status < 200) {
    FUZZ_CHECK(response.body.empty());
  }
  auto type = response.headers.get("Content-Type");
  if (type && type->starts_with("application/json") && !response.body.empty() &&
      !response.headers.has("Content-Encoding")) {
    FUZZ_CHECK(nlohmann::json::accept(response.body));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte, when it is '!', picks the plain access-log line instead of the detailed one.
  const bool apacheLine = !input.empty() && input.front() == '!';
  if (apacheLine) {
    input.remove_prefix(1);
  }
  http::Request request = readRequest(input);
  const http::Request sent = request;

  f.accessLog.clear();
  f.logger->clear();
  f.appmgr.runs.clear();
  f.appmgr.commands.clear();
  http::Response response = (apacheLine ? f.apache : f.detailed)->handle(std::move(request));
  if (std::getenv("FUZZ_TRACE") != nullptr) {
    // Shows what each seed reaches: FUZZ_TRACE=1 fuzz_pipeline fuzz/corpus/pipeline/*
    std::fprintf(stderr, "%s %s -> %u %s\n", sent.method.c_str(), sent.target.c_str(),
                 response.status, response.body.substr(0, 120).c_str());
  }
  checkResponse(sent, response);

  if (apacheLine) {
    FUZZ_CHECK(!f.accessLog.empty() && f.accessLog.back() == '\n');
    FUZZ_CHECK(f.accessLog.find_first_of("\r\n") == f.accessLog.size() - 1);
  }
  // The Authorization value never reaches the log: when the log holds its text, the same
  // request without the header must log that text too (it came from elsewhere in the request or
  // from the log's own words). Short values are left out: they can match the elapsed time.
  if (auto authorization = sent.headers.get("Authorization");
      authorization && authorization->size() >= 12 &&
      f.accessLog.find(*authorization) != std::string::npos) {
    http::Request without = sent;
    without.headers.remove("Authorization");
    f.accessLog.clear();
    (void)(apacheLine ? f.apache : f.detailed)->handle(std::move(without));
    FUZZ_CHECK(f.accessLog.find(*authorization) != std::string::npos);
  }

  // The update handler fills the one-slot box; empty it so every input starts alike.
  (void)f.ctx->agentUpdateBox().tryTake();
  return 0;
}
