// The whole middleware chain and dispatch, fed parsed requests as a transport would.
#include "web/pipeline.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <thread>

#include "web/gzip.hpp"
#include "web/support.hpp"

namespace agent::web {
namespace {

using testing::TestApp;

// Builds a request as a transport would hand it over. Tests that need a declared length differing
// from the body, or a transport flag, change the returned object afterwards. The peer address is
// the one the access log tests expect when no header supplies another.
http::Request makeRequest(std::string method, std::string target,
                          std::vector<std::pair<std::string, std::string>> headers = {},
                          std::string body = {}) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  for (auto& [k, v] : headers) {
    r.headers.add(k, v);
  }
  r.body = std::move(body);
  r.declaredLength = r.body.size();
  r.peerAddress = "10.0.0.9";
  // Has to follow the assignment of the target, from which the path and query parts used for
  // routing are taken.
  http::splitRequestTarget(r);
  return r;
}

std::string gunzip(const std::string& data) {
  z_stream zs{};
  // In zlib, 15 is the largest window and the added 16 makes it accept only a gzip header and
  // trailer, so a body in plain zlib format would fail here.
  inflateInit2(&zs, 15 + 16);
  // The output has to fit in these 65536 bytes. A longer text would stop inflate before
  // Z_STREAM_END and fail the check below.
  std::string out(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  // total_out is a plain field that inflateEnd leaves in place, so it can still be read to cut the
  // buffer to the real length.
  out.resize(zs.total_out);
  return out;
}

// Records which handler ran, with what.
struct Calls {
  // One entry for each recorded run, in order: the handler's name, followed by the method or the
  // path's id where the handler notes one.
  std::vector<std::string> seen;
};

// The handlers keep a reference to calls, so it must outlive the table and the pipeline built from
// it.
HandlerTable recordingTable(Calls& calls) {
  HandlerTable t;
  // Notes the method as the handler sees it, after the middleware has worked on the request. That
  // is how the HEAD test can tell that its handler was run with GET.
  auto plain = [&calls](std::string name, http::Response r) {
    return [&calls, name, r](const HandlerContext& ctx) {
      calls.seen.push_back(name + " " + ctx.request().method);
      return r;
    };
  };
  auto withId = [&calls](std::string name) {
    return [&calls, name](const HandlerContext&, const std::string& id) {
      calls.seen.push_back(name + " " + id);
      return http::emptyContent();
    };
  };
  t.bind(Endpoint::GetVersionR, plain("getVersionR", http::jsonContent(R"({"version":"0.0.0"})")));
  t.bind(Endpoint::GetInstalledAppsR, [&calls](const HandlerContext&) {
    calls.seen.push_back("getInstalledAppsR");
    std::vector<int> apps{1, 2};
    return jsonListTypedContent(apps, [](domain::JsonWriter& w, int i) {
      w.beginObject().key("n").integer(i).endObject();
    });
  });
  // With an empty list the element writer is never called; the result must still be a JSON array,
  // "[]".
  t.bind(Endpoint::GetAvailableAppsR, [](const HandlerContext&) {
    return jsonListTypedContent(std::vector<int>{}, [](domain::JsonWriter& w, int) { w.null(); });
  });
  t.bind(Endpoint::PostStartServerAppR, withId("postStartServerAppR"));
  t.bind(Endpoint::PostStopServerAppR, withId("postStopServerAppR"));
  t.bind(Endpoint::GetAppConfigR, withId("getAppConfigR"));
  t.bind(Endpoint::PatchAppConfigR, withId("patchAppConfigR"));
  t.bind(Endpoint::GetAvailableAppByIdR, withId("getAvailableAppByIdR"));
  // The request headers pick how this handler ends. No return follows the invalidArguments and
  // finishWith calls: they are expected not to come back, since the tests look for 400, 401 and
  // 304 where falling through would answer 200.
  t.bind(Endpoint::PostRegisterR, [](const HandlerContext& ctx) -> http::Response {
    if (ctx.request().headers.has("X-Bad")) {
      ctx.invalidArguments({"Invalid Hex Encoded Public Key"});
    }
    if (ctx.request().headers.has("X-Early")) {
      ctx.finishWith(401, http::kTextContentType, "");
    }
    if (ctx.request().headers.has("X-Throw")) {
      throw std::runtime_error("disk on fire");
    }
    if (ctx.request().headers.has("X-Gone")) {
      throw http::ClientGone{};
    }
    if (ctx.request().headers.has("X-NotModified")) {
      ctx.finishWith(304, http::kJsonContentType, R"({"code":"APP_ACTION_FORBIDDEN"})");
    }
    return http::emptyContent();
  });
  return t;
}

// The order of the members matters. They are destroyed from last to first, so the pipeline goes
// before the app, the call record and the log that it and its handlers refer to.
struct Chain {
  TestApp app;
  Calls calls;
  std::vector<std::string> accessLog;
  std::unique_ptr<Pipeline> path;

  // The options are a copy, and whatever the caller set as accessLogSink or now is replaced; the
  // other settings pass through. The sink holds this object's address, so a Chain must stay where
  // it was built.
  explicit Chain(PipelineOptions options = {}) {
    options.accessLogSink = [this](std::string_view line) { accessLog.emplace_back(line); };
    options.now = [] { return std::time_t{1700000000}; };
    path = std::make_unique<Pipeline>(*app.ctx, *app.logger, recordingTable(calls),
                                      SessionBackend(std::string(96, 'k')), options);
  }
  // Calls the pipeline directly on the test's thread. No lane is involved, so the answer is
  // complete when this returns, and a WorkKind from plan has no effect on it.
  http::Response run(http::Request r) { return path->handle(std::move(r)); }
};

TEST(Dispatch, ChoosesHandlerByPathAndExactMethod) {
  struct Case {
    std::string method;
    std::string target;
    unsigned status;
    std::string call;  // "" when no handler runs
  };
  // An unknown path gives 404, and a known path with the wrong method 405; methods and paths
  // compare with case. "a%20b" is decoded after the path is split, so it stays one segment and
  // arrives as "a b", while "a/b" is two segments and matches no route. The _method parameter
  // counts only on a POST: on a GET the same query still reaches getAppConfigR.
  const std::vector<Case> cases = {
      {"GET", "/version", 200, "getVersionR GET"},
      {"POST", "/version", 405, ""},
      {"get", "/version", 405, ""},
      {"GET", "/Version", 404, ""},
      {"GET", "/", 404, ""},
      {"POST", "/v0/apps/installed/abc/start", 200, "postStartServerAppR abc"},
      {"GET", "/v0/apps/installed/abc/start", 405, ""},
      {"POST", "/v0/apps/installed/abc/stop", 200, "postStopServerAppR abc"},
      {"GET", "/v0/apps/installed/abc/config", 200, "getAppConfigR abc"},
      {"PATCH", "/v0/apps/installed/abc/config", 200, "patchAppConfigR abc"},
      {"DELETE", "/v0/apps/installed/abc/config", 405, ""},
      {"GET", "/v0/apps/installed/abc", 404, ""},
      {"GET", "/v0/apps/installed/a/b/start", 404, ""},
      {"GET", "/v0/apps/available/abc", 200, "getAvailableAppByIdR abc"},
      {"POST", "/v0/apps/installed/a%20b/start", 200, "postStartServerAppR a b"},
      {"POST", "/v0/apps/installed/abc/config?_method=PATCH", 200, "patchAppConfigR abc"},
      {"GET", "/v0/apps/installed/abc/config?_method=PATCH", 200, "getAppConfigR abc"},
      {"GET", "/v0/tor", 501, ""},       // no handler bound yet
      {"OPTIONS", "/version", 405, ""},  // without Origin it is no preflight
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // A new chain for each row keeps the record to this row's call alone, so the comparison also
    // catches a handler that ran when none should have.
    Chain chain;
    auto r = chain.run(makeRequest(c.method, c.target, {{"Accept", "application/json"}}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(chain.calls.seen,
              c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }
}

TEST(Dispatch, AnswersTheThreeResultKindsAndFrameworkErrors) {
  Chain chain;
  auto list = chain.run(makeRequest("GET", "/v0/apps/installed"));
  EXPECT_EQ(list.headers.get("Content-Type"), std::string(http::kJsonContentType));
  EXPECT_EQ(list.body, R"([{"n":1},{"n":2}])");
  EXPECT_EQ(chain.run(makeRequest("GET", "/v0/apps/available")).body, "[]");

  auto empty = chain.run(makeRequest("POST", "/v0/register"));
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.headers.get("Content-Type"), std::string(http::kTextContentType));

  auto json = std::vector<std::pair<std::string, std::string>>{{"Accept", "application/json"}};
  EXPECT_EQ(chain.run(makeRequest("POST", "/version", json)).body,
            R"({"message":"Bad method","method":"POST"})");
  auto bad = chain.run(
      makeRequest("POST", "/v0/register", {{"Accept", "application/json"}, {"X-Bad", "1"}}));
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body,
            R"({"message":"Invalid Arguments","errors":["Invalid Hex Encoded Public Key"]})");
  // An answer given through finishWith is sent as it stands: the body stays empty and no
  // negotiated error page takes its place.
  auto early = chain.run(makeRequest("POST", "/v0/register", {{"X-Early", "1"}}));
  EXPECT_EQ(early.status, 401u);
  EXPECT_EQ(early.body, "");

  auto thrown = chain.run(
      makeRequest("POST", "/v0/register", {{"Accept", "application/json"}, {"X-Throw", "1"}}));
  EXPECT_EQ(thrown.status, 500u);
  EXPECT_EQ(thrown.body, R"({"message":"Internal Server Error","error":"disk on fire"})");
  // The exception text goes to the log as well as into the answer.
  EXPECT_NE(chain.app.logger->all().find("disk on fire"), std::string::npos);

  // A 304 ends at its header, whatever body the handler gave it.
  auto notModified = chain.run(makeRequest("POST", "/v0/register", {{"X-NotModified", "1"}}));
  EXPECT_EQ(notModified.status, 304u);
  EXPECT_EQ(notModified.body, "");
}

// Work that stopped because its client left ends as work dropped before it started: a bare 503
// nobody reads, no access-log line, no error line.
TEST(Dispatch, WorkWhoseClientLeftEndsQuietly) {
  Chain chain;
  auto gone = chain.run(makeRequest("POST", "/v0/register", {{"X-Gone", "1"}}));
  EXPECT_EQ(gone.status, 503u);
  // The runner still returns a response object, so the absence of a log line is what sets this
  // apart from a refusal, which is also a 503 but does get its line.
  EXPECT_TRUE(chain.accessLog.empty());
  EXPECT_EQ(chain.app.logger->all(), "");
}

TEST(HandlerRunner, AddsItsHeadersAndTheSessionCookie) {
  Chain chain;
  // One target that a handler answers and one that ends in 404: the headers and the cookie have to
  // be on error answers too.
  for (auto target : {"/version", "/nowhere"}) {
    auto r = chain.run(makeRequest("GET", target));
    EXPECT_EQ(r.headers.get("Vary"), "Accept, Accept-Language") << target;
    EXPECT_EQ(r.headers.get("X-XSS-Protection"), "1; mode=block");
    auto cookie = r.headers.get("Set-Cookie");
    // Stops the test if the header is missing, because the lines below dereference the optional.
    ASSERT_TRUE(cookie);
    EXPECT_EQ(cookie->rfind("_SESSION=", 0), 0u);
    EXPECT_NE(cookie->find("; Path=/; Expires="), std::string::npos);
    EXPECT_NE(cookie->find("; HttpOnly; Secure"), std::string::npos);
  }
}

TEST(HandlerRunner, RefusesBodiesOverTheLimitBeforeTheHandler) {
  Chain chain;
  auto at = makeRequest("POST", "/v0/register");
  // Only the announced length is changed; the body stays empty. The check therefore works on the
  // declaration, and a request of exactly the limit still passes.
  at.declaredLength = http::kMaxRequestBodyLength;
  EXPECT_EQ(chain.run(at).status, 200u);

  auto over = makeRequest("POST", "/v0/register");
  over.declaredLength = http::kMaxRequestBodyLength + 1;
  auto r = chain.run(over);
  EXPECT_EQ(r.status, 413u);
  // The error names both the limit and the length that was announced: 2 * 1024 * 1024 = 2097152
  // and one more.
  EXPECT_NE(r.body.find("2097152"), std::string::npos);
  EXPECT_NE(r.body.find("2097153"), std::string::npos);

  auto chunked = makeRequest("POST", "/v0/register");
  // A chunked body announces no length, so here the refusal rests on the flag that the transport
  // sets when it has read too much.
  chunked.declaredLength.reset();
  chunked.bodyTooLarge = true;
  EXPECT_EQ(chain.run(chunked).status, 413u);
  EXPECT_EQ(chain.calls.seen.size(), 0u);
}

TEST(PathCleaning, RedirectsToTheCanonicalPathKeepingTheQuery) {
  Chain chain;
  // The trailing slash goes and the query stays. With a Host header the Location is absolute and
  // uses https, with the port taken from the header.
  auto get = chain.run(makeRequest("GET", "/v0/?a=1", {{"Host", "box.local:3000"}}));
  EXPECT_EQ(get.status, 301u);
  EXPECT_EQ(get.headers.get("Location"), "https://box.local:3000/v0?a=1");
  EXPECT_EQ(get.headers.get("Content-Type"), "text/plain");
  EXPECT_EQ(get.body, "Redirecting");

  // A 307 makes the client repeat the same method and body at the new place, whereas after a 301
  // many clients turn a POST into a GET. With no Host header there is nothing to build an absolute
  // address from, so the Location is the path alone.
  auto post = chain.run(makeRequest("POST", "//v0//register"));
  EXPECT_EQ(post.status, 307u);
  EXPECT_EQ(post.headers.get("Location"), "/v0/register");
  EXPECT_TRUE(chain.calls.seen.empty());
}

TEST(Middleware, HeadIsServedAsGetWithoutBody) {
  Chain chain;
  auto r = chain.run(makeRequest("HEAD", "/version"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "");
  // The length is that of the body a GET would have sent, {"version":"0.0.0"} with its 19
  // characters, although none of it is sent.
  EXPECT_EQ(r.headers.get("Content-Length"), "19");
  EXPECT_EQ(r.headers.get("Content-Type"), std::string(http::kJsonContentType));
  EXPECT_EQ(chain.calls.seen, std::vector<std::string>{"getVersionR GET"});
}

TEST(Middleware, GzipOnlyWhenAskedForAndCompressible) {
  Chain chain;
  auto plain = chain.run(makeRequest("GET", "/version"));
  EXPECT_FALSE(plain.headers.has("Content-Encoding"));
  EXPECT_EQ(plain.body, R"({"version":"0.0.0"})");

  auto gz = chain.run(makeRequest("GET", "/version", {{"Accept-Encoding", "deflate, gzip"}}));
  EXPECT_EQ(gz.headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(gz.body), R"({"version":"0.0.0"})");

  // Naming gzip is not enough: a weight of 0 forbids it, also when another parameter stands before
  // the q.
  for (auto refused : {std::pair<std::string, std::string>{"Accept-Encoding", "gzip;q=0"},
                       {"Accept-Encoding", "gzip;level=1;q=0"},
                       {"Accept-Encoding", "br"}}) {
    EXPECT_FALSE(
        chain.run(makeRequest("GET", "/version", {refused})).headers.has("Content-Encoding"));
  }
  // This browser asks for gzip and is still answered uncompressed, because its User-Agent is
  // excepted.
  EXPECT_FALSE(
      chain
          .run(makeRequest("GET", "/version",
                           {{"Accept-Encoding", "gzip"}, {"User-Agent", "Mozilla/4.0 (MSIE 6.0)"}}))
          .headers.has("Content-Encoding"));
  // The empty body of a no-result handler stays as it is.
  EXPECT_FALSE(chain.run(makeRequest("POST", "/v0/register", {{"Accept-Encoding", "gzip"}}))
                   .headers.has("Content-Encoding"));
  EXPECT_TRUE(compressibleContentType("text/html; charset=utf-8"));
  EXPECT_TRUE(compressibleContentType("image/x-icon"));
  EXPECT_FALSE(compressibleContentType("application/octet-stream"));
}

// The request has no Accept header and would get the HTML page; the _accept parameter in the query
// stands in for the header.
TEST(Middleware, AcceptOverrideChoosesTheErrorBody) {
  Chain chain;
  auto r = chain.run(makeRequest("GET", "/nowhere?_accept=application/json"));
  EXPECT_EQ(r.body, R"({"message":"Not Found"})");
}

TEST(Cors, PreflightsAreAnsweredBeforeTheBearerCheck) {
  int checks = 0;
  PipelineOptions options;
  options.bearerCheck = [&](context::AgentCtx&, http::Request&) { ++checks; };
  Chain chain(options);

  // The requested header names are matched without regard to case: "authorization" and
  // "App-Version" both pass against a list that spells them differently.
  auto ok =
      chain.run(makeRequest("OPTIONS", "/v0/apps/installed/x/config",
                            {{"Origin", "https://app"},
                             {"Access-Control-Request-Method", "PATCH"},
                             {"Access-Control-Request-Headers", "authorization, App-Version"}}));
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(ok.headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(ok.headers.get("Access-Control-Allow-Methods"),
            "GET, HEAD, OPTIONS, POST, PATCH, PUT, DELETE");
  EXPECT_EQ(ok.headers.get("Access-Control-Allow-Headers"),
            "app-version, Content-Type, Authorization");

  struct Refusal {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string bodyStart;
  };
  // One row for each reason to refuse: no requested method, a method outside the list, a header
  // outside the list. The last two messages end with the offending name, so a developer can see it
  // in the answer.
  for (const auto& c : std::vector<Refusal>{
           {{{"Origin", "o"}},
            "Access-Control-Request-Method header is missing in CORS preflight request"},
           {{{"Origin", "o"}, {"Access-Control-Request-Method", "TRACE"}},
            "Method requested in Access-Control-Request-Method of CORS request is not supported; "
            "requested: TRACE"},
           {{{"Origin", "o"},
             {"Access-Control-Request-Method", "GET"},
             {"Access-Control-Request-Headers", "X-Secret"}},
            "HTTP header requested in Access-Control-Request-Headers of CORS request is not "
            "supported; requested: X-Secret"},
       }) {
    auto r = chain.run(makeRequest("OPTIONS", "/version", c.headers));
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset-utf-8");
    EXPECT_EQ(r.body.rfind(c.bodyStart, 0), 0u) << r.body;
  }
  // None of the four preflights above reached the check. Browsers send them without credentials,
  // so a check in front would refuse every cross-origin call that needs a token.
  EXPECT_EQ(checks, 0);

  auto cross = chain.run(makeRequest("GET", "/version", {{"Origin", "https://app"}}));
  EXPECT_EQ(cross.headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(
      chain.run(makeRequest("GET", "/version")).headers.has("Access-Control-Allow-Origin"));
  // One check for each of the two ordinary requests just above, with an Origin or without: only
  // preflights skip it.
  EXPECT_EQ(checks, 2);
}

// A refusal (a queue or the body budget full) is answered as a browser can read it and leaves
// its line in the log; a flood of them writes a bounded number of lines and counts the rest.
TEST(Refusals, CarryCorsAndALogLineAndAFloodIsCountedNotWritten) {
  int checks = 0;
  PipelineOptions options;
  options.bearerCheck = [&](context::AgentCtx&, http::Request&) { ++checks; };
  // The pipeline's time stands still until the test moves it.
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(1));
  // The options are copied into the pipeline, so the time sits behind a shared pointer: moving it
  // later in the test also moves it for the copy.
  options.steadyNow = [clock] { return *clock; };
  Chain chain(options);

  http::Request over = makeRequest("POST", "/v0/register",
                                   {{"Origin", "https://app"}, {"Authorization", "Bearer x"}});
  over.bodyOverBudget = true;
  // The request has a bearer token, which would normally need a lookup off the I/O thread. Since
  // it is refused in any case, that lookup is left out and the answer can be given at once.
  EXPECT_EQ(chain.path->plan(over).kind, WorkKind::Inline) << "no token check for a refusal";
  auto refused = chain.run(over);
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(refused.headers.get("Retry-After"), "1");
  EXPECT_EQ(refused.body, "Service Unavailable");
  EXPECT_EQ(checks, 0);
  EXPECT_TRUE(chain.calls.seen.empty());
  ASSERT_EQ(chain.accessLog.size(), 1u);
  EXPECT_NE(chain.accessLog[0].find("POST /v0/register"), std::string::npos);
  EXPECT_NE(chain.accessLog[0].find("503 Service Unavailable"), std::string::npos)
      << chain.accessLog[0];
  // Calls refuse directly, as a full queue does. With no Origin there is no CORS header. This
  // refusal also writes a line, the second one that the arithmetic below takes off.
  EXPECT_FALSE(chain.path->refuse(makeRequest("GET", "/v0/apps/installed"))
                   .headers.has("Access-Control-Allow-Origin"));

  constexpr int kFlood = 500;
  for (int i = 0; i < kFlood; ++i) {
    chain.path->refuse(makeRequest("GET", "/v0/apps/installed", {{"Origin", "o"}}));
  }
  // Taken before the clock moves, so it holds only the flood's own lines, without the two earlier
  // refusals and without the line of the request that follows.
  const std::size_t lines = chain.accessLog.size() - 2;
  EXPECT_EQ(lines, kRefusalLinesPerSecond - 2) << "the two refusals above came in the same second";
  // The count goes out with the first line written once the second is over.
  *clock += std::chrono::milliseconds(1100);
  // An ordinary request is enough to bring out the count; no further refusal is needed.
  EXPECT_EQ(chain.run(makeRequest("GET", "/version")).status, 200u);
  std::uint64_t counted = 0;
  for (const auto& m : chain.app.logger->messages(LogLevelKind::Warn)) {
    if (m.starts_with("Refused ")) {
      // "Refused " is 8 characters long, so the number starts at index 8, and stoull stops at the
      // first character that is no digit.
      counted += std::stoull(m.substr(8));
    }
  }
  // With a limit of L lines a second, the flood gets L - 2 of them and the count has to supply the
  // other 502 - L, which makes 500 together.
  EXPECT_EQ(lines + counted, static_cast<std::size_t>(kFlood))
      << "every refusal written or counted: " << chain.app.logger->all();
}

TEST(BearerHook, FillsTheVaultAndItsFailureIsA500) {
  PipelineOptions options;
  std::optional<std::int64_t> seen;
  // The check tells the handlers its result only through the vault: a known token fills the slot,
  // an unknown one leaves it empty and the request goes on. Throwing is for a check that could not
  // be made at all.
  options.bearerCheck = [](context::AgentCtx& app, http::Request& r) {
    if (r.headers.get("Authorization") == "Bearer good") {
      r.vault.put(app.agentAuthKeySlot(), 7);
    }
    if (r.headers.has("X-Db-Down")) {
      throw std::runtime_error("no database");
    }
  };
  Chain chain(options);
  HandlerTable table;
  table.bind(Endpoint::GetVersionR, [&](const HandlerContext& ctx) {
    seen = ctx.request().vault.get(ctx.app().agentAuthKeySlot());
    return http::emptyContent();
  });
  // Replaces the pipeline the chain was built with by one that uses this test's table. Chain
  // worked on its own copy of the options, so the log sink it installed is not part of these.
  chain.path = std::make_unique<Pipeline>(*chain.app.ctx, *chain.app.logger, table,
                                          SessionBackend(std::string(96, 'k')), options);
  chain.run(makeRequest("GET", "/version", {{"Authorization", "Bearer good"}}));
  EXPECT_EQ(seen, 7);
  chain.run(makeRequest("GET", "/version", {{"Authorization", "Bearer bad"}}));
  // The handler assigns seen on each run, so the change from 7 to nothing shows that it ran for
  // the bad token too, and that the vault does not carry over from one request to the next.
  EXPECT_EQ(seen, std::nullopt);

  auto r = chain.run(makeRequest("GET", "/version", {{"X-Db-Down", "1"}}));
  EXPECT_EQ(r.status, 500u);
  // The check fails outside the handler runner, so this is a short plain text and not the
  // negotiated error body with the exception's message; that message goes to the log alone.
  EXPECT_EQ(r.body, "Something went wrong");
  EXPECT_NE(chain.app.logger->all().find("yesod: Exception from Warp: no database"),
            std::string::npos);
}

// What the transports answer on their I/O thread must be exactly what runs no blocking step: no
// handler outside the quick routes and no bearer token for the check to look up.
TEST(InlineAnswers, AreTheFrameworkAnswersAndQuickRoutesWithoutABearerToken) {
  std::vector<std::string> tokensChecked;
  PipelineOptions options;
  // Records only what would cost a lookup. A "Basic" header passes through here without an entry,
  // which is why such a request may still be planned inline.
  options.bearerCheck = [&](context::AgentCtx&, http::Request& r) {
    if (auto a = r.headers.get("Authorization"); a && a->starts_with("Bearer ")) {
      tokensChecked.push_back(*a);
    }
  };
  // The table below relies on this row being inline; if the route changed its kind, the test
  // should stop here and not fail row by row.
  ASSERT_EQ(routeRow(Endpoint::GetVersionR).work, WorkKind::Inline);
  Chain chain(options);
  using FieldList = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string method;
    std::string target;
    FieldList headers;
    bool inlined;
    unsigned status;
  };
  const FieldList bearer = {{"Authorization", "Bearer x"}};
  // A bearer token takes even a 404 off the I/O thread, because the check runs before the path is
  // looked up. A preflight with a token stays inline, as it is answered ahead of the check. The
  // method override is applied before planning: POST /version with _method=GET is the version
  // route, while POST /v0/register with _method=GET becomes a 405.
  const std::vector<Case> cases = {
      {"GET", "/version", {}, true, 200},
      {"HEAD", "/version", {{"Authorization", "Basic x"}}, true, 200},
      {"GET", "/version", bearer, false, 200},
      {"GET", "/nowhere", {}, true, 404},
      {"GET", "/nowhere", bearer, false, 404},
      {"DELETE", "/version", {}, true, 405},
      {"POST", "/version?_method=GET", {}, true, 200},
      {"POST", "/v0/register?_method=GET", {}, true, 405},
      {"GET", "/v0/register?_method=POST", {}, true, 405},
      {"GET", "/v0//apps/installed", {}, true, 301},
      {"OPTIONS", "/v0/apps/installed", {{"Origin", "o"}, bearer[0]}, true, 400},
      {"OPTIONS", "/version", {}, true, 405},
      {"POST", "/version?_method=POST", {}, true, 405},
      {"POST", "/v0/apps/installed/x/start", {}, false, 200},
      {"GET", "/v0/apps/installed", {}, false, 200},
      {"GET", "/v0/apps/installed/x/config", {}, false, 200},
  };
  for (const auto& c : cases) {
    auto request = makeRequest(c.method, c.target, c.headers);
    // The plan is asked for first because the request is moved into run below.
    EXPECT_EQ((chain.path->plan(request).kind == lanes::WorkKind::Inline), c.inlined)
        << c.method << " " << c.target;
    chain.calls.seen.clear();
    tokensChecked.clear();
    EXPECT_EQ(chain.run(std::move(request)).status, c.status) << c.method << " " << c.target;
    // A step counts as blocking if a token was looked up or a recorded handler other than
    // getVersionR ran. rfind gives 0 when the entry starts with that name, which reads as false,
    // and a non-zero value otherwise.
    bool blockingStep = !tokensChecked.empty() ||
                        (!chain.calls.seen.empty() && chain.calls.seen[0].rfind("getVersionR", 0));
    EXPECT_EQ(blockingStep, !c.inlined) << c.method << " " << c.target;
  }
  auto tooLarge = makeRequest("POST", "/v0/register");
  tooLarge.declaredLength = http::kMaxRequestBodyLength + 1;
  EXPECT_TRUE((chain.path->plan(tooLarge).kind == lanes::WorkKind::Inline));
  // The same oversized request is no longer inline once it has a token, so the lookup comes before
  // the length is refused.
  tooLarge.headers.add("Authorization", "Bearer x");
  EXPECT_FALSE((chain.path->plan(tooLarge).kind == lanes::WorkKind::Inline));
}

// A guarded route without a bearer token is only the guard's refusal: inline. With a token (to be
// looked up) or on a route without a guard, the plan is unchanged.
TEST(InlineAnswers, GuardedRoutesWithoutABearerToken) {
  PipelineOptions options;
  options.bearerCheck = [](context::AgentCtx&, http::Request&) {};
  options.keyGuards = true;
  // Sets the guard of each row, so the expectations do not depend on the guards the route table
  // has by default: two routes need the owner's key, the others nothing.
  for (RouteRow& row : options.routes) {
    row.guard = row.kind == RouteKind::InstalledAppsR || row.kind == RouteKind::RegisterR
                    ? Guard::OwnerKey
                    : Guard::None;
  }
  // Without this the inline result for the register route would prove nothing: it has to come from
  // the guard and not from the row's own kind.
  ASSERT_EQ(routeRow(Endpoint::PostRegisterR).work, WorkKind::Quick);
  Chain chain(options);
  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> authorization;
    WorkKind kind;
  };
  // "Basic x" counts as no token, so the guard can refuse without a lookup. The config route has
  // no guard here, so its handler will run even without a token and it keeps the Tool kind of its
  // row.
  const std::vector<Case> cases = {
      {"GET", "/v0/apps/installed", std::nullopt, WorkKind::Inline},
      {"GET", "/v0/apps/installed", "Basic x", WorkKind::Inline},
      {"GET", "/v0/apps/installed", "Bearer x", WorkKind::Tool},
      {"POST", "/v0/register", std::nullopt, WorkKind::Inline},
      {"POST", "/v0/register", "Bearer x", WorkKind::Quick},
      {"GET", "/v0/apps/installed/x/config", std::nullopt, WorkKind::Tool},
  };
  for (const auto& c : cases) {
    auto request = makeRequest(c.method, c.target);
    if (c.authorization) {
      request.headers.add("Authorization", *c.authorization);
    }
    EXPECT_EQ(chain.path->plan(request).kind, c.kind) << c.method << " " << c.target;
  }
}

TEST(AccessLog, ApacheLineWithClientAddressByHeaderSetting) {
  struct Case {
    bool ipFromHeader;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string address;
  };
  // With the setting off, the forwarding headers are ignored and the peer's address is logged.
  // With it on, whichever of the two headers comes first in the request wins, and its value is
  // written whole, so a list of addresses stays a list. With neither present, the peer's address
  // is used again.
  for (const auto& c : std::vector<Case>{
           {false, {{"X-Forwarded-For", "1.2.3.4, 5.6.7.8"}}, "10.0.0.9"},
           {true,
            {{"X-Forwarded-For", "1.2.3.4, 5.6.7.8"}, {"X-Real-IP", "9.9.9.9"}},
            "1.2.3.4, 5.6.7.8"},
           {true, {{"x-real-ip", "9.9.9.9"}, {"X-Forwarded-For", "1.2.3.4"}}, "9.9.9.9"},
           {true, {}, "10.0.0.9"},
       }) {
    PipelineOptions options;
    // Selects the one-line format; the default is the detailed block that the next test reads.
    options.detailedLogging = false;
    options.ipFromHeader = c.ipFromHeader;
    Chain chain(options);
    auto headers = c.headers;
    headers.emplace_back("User-Agent", "curl/7.88");
    headers.emplace_back("Authorization", "Bearer secret-token");
    chain.run(makeRequest("GET", "/version?x=1", headers));
    ASSERT_EQ(chain.accessLog.size(), 1u);
    const auto& line = chain.accessLog[0];
    EXPECT_EQ(line.rfind(c.address + " - - [", 0), 0u) << line;
    // After the request line come the status 200, the 19 bytes of the version body, an empty
    // referer and the user agent. The target is logged with its query.
    EXPECT_NE(line.find("] \"GET /version?x=1 HTTP/1.1\" 200 19 \"\" \"curl/7.88\"\n"),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find("secret-token"), std::string::npos);
  }
}

TEST(AccessLog, DetailedBlockNeverShowsSecrets) {
  Chain chain;  // detailed logging is the default
  // Puts one secret in a header and one in the JSON body, both containing the word "secret", so a
  // single search further down covers the two places.
  chain.run(
      makeRequest("POST", "/v0/register",
                  {{"Authorization", "Bearer secret-token"}, {"Content-Type", "application/json"}},
                  R"({"productKey":"secret-product-key","pubKey":"02ab"})"));
  // An Origin without a requested method makes this a preflight that is refused with 400 before
  // any handler is chosen; it must still leave a block of its own.
  chain.run(makeRequest("OPTIONS", "/version", {{"Origin", "o"}}));
  ASSERT_EQ(chain.accessLog.size(), 2u) << "refused preflights are logged too";
  const auto& block = chain.accessLog[0];
  EXPECT_NE(block.find("POST /v0/register"), std::string::npos) << block;
  EXPECT_NE(block.find("200 OK"), std::string::npos);
  EXPECT_EQ(block.find("secret"), std::string::npos) << block;
  EXPECT_NE(chain.accessLog[1].find("400"), std::string::npos);
}

}  // namespace
}  // namespace agent::web
