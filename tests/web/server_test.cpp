// The HTTPS server on loopback, spoken to by real clients: curl, openssl s_client and a raw socket.
#include "daemon/web_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "daemon/handler_table.hpp"
#include "server/https_server.hpp"
#include "server/tls_handshake.hpp"
#include "support/certificate.hpp"
#include "support/eventually.hpp"
#include "support/gate.hpp"
#include "support/shell.hpp"
#include "web/support.hpp"

namespace agent::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using agent::testing::CommandResult;
CommandResult run(const std::string& command) { return agent::testing::runShell(command); }

class ServerTest : public ::testing::Test {
 protected:
  testing::TestApp app;
  fs::path cert = app.dir.path() / "certificate.pem";
  fs::path key = app.dir.path() / "key.pem";
  std::uint16_t port = 0;
  std::thread serverThread;
  std::exception_ptr serverError;
  // GET /v0/tor waits here until the test opens it.
  agent::testing::Gate slow;

  void SetUp() override {
    agent::testing::makeTestCertificate(key.string(), cert.string(), "/CN=localhost");
    fs::create_directory(app.dir.path() / "config");
  }

  void TearDown() override {
    slow.open();
    daemon::stopWebServer(*app.ctx);
    if (serverThread.joinable()) {
      serverThread.join();
    }
  }

  daemon::WebServerOptions options() {
    daemon::WebServerOptions o = app.loopbackServerOptions(cert, key, 4);
    // Echoes the size of the body it was given.
    o.handlers.bind(web::Endpoint::PostRegisterR, [](const web::HandlerContext& ctx) {
      return http::jsonContent(std::to_string(ctx.request().body.size()));
    });
    o.handlers.bind(web::Endpoint::GetTorAddressR, [this](const web::HandlerContext&) {
      slow.wait();
      return http::jsonContent("\"slow\"");
    });
    o.pipeline.accessLogSink = [](std::string_view) {};
    return o;
  }

  void start(daemon::WebServerOptions o) {
    std::promise<std::uint16_t> listening;
    auto bound = listening.get_future();
    o.transport.onListening = [&listening](std::uint16_t p) { listening.set_value(p); };
    serverThread = std::thread([this, o = std::move(o)]() mutable {
      try {
        daemon::startWebServer(*app.ctx, std::move(o));
      } catch (...) {
        serverError = std::current_exception();
      }
    });
    ASSERT_EQ(bound.wait_for(10s), std::future_status::ready);
    port = bound.get();
  }

  std::string url(std::string_view path) {
    return "https://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
  // HTTP/1.1 explicitly: these tests are about the HTTP/1.1 transport.
  std::string curl(const std::string& args) {
    return run("curl -sk --http1.1 --max-time 10 " + args).out;
  }
};

// Connects to the port over plain TCP; -1 on failure.
int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string readUntilClosed(int fd) {
  std::string out;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST_F(ServerTest, ServesVersionOverTlsWithKeepAliveHeadAndGzip) {
  start(options());
  std::string headers = curl("-D - -o /dev/null " + url("/version"));
  EXPECT_NE(headers.find("HTTP/1.1 200 OK"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Content-Type: application/json; charset=utf-8"), std::string::npos);
  EXPECT_NE(headers.find("Vary: Accept, Accept-Language"), std::string::npos);
  EXPECT_NE(headers.find("X-XSS-Protection: 1; mode=block"), std::string::npos);
  EXPECT_NE(headers.find("Set-Cookie: _SESSION="), std::string::npos);
  EXPECT_EQ(curl(url("/version")), R"({"version":"0.0.0"})");

  // Two requests on one connection.
  std::string both = curl("-w '|%{num_connects}\\n' " + url("/version") + " " + url("/version"));
  EXPECT_EQ(both, "{\"version\":\"0.0.0\"}|1\n{\"version\":\"0.0.0\"}|0\n");

  std::string head = curl("-I " + url("/version"));
  EXPECT_NE(head.find("Content-Length: 19"), std::string::npos) << head;

  std::string gz = curl("--compressed -D - " + url("/version"));
  EXPECT_NE(gz.find("Content-Encoding: gzip"), std::string::npos) << gz;
  EXPECT_NE(gz.find(R"({"version":"0.0.0"})"), std::string::npos);

  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + url("/v0/")), "301");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -H 'Accept: application/json' " + url("/nope")),
            "404");
  EXPECT_EQ(fs::file_size(app.dir.path() / "config" / "client_session_key.aes"), 96u);
}

TEST_F(ServerTest, PipelinedRequestsAreAllAnsweredInOrder) {
  auto o = options();
  std::mutex logMutex;
  std::vector<std::string> logged;
  o.pipeline.accessLogSink = [&](std::string_view block) {
    std::lock_guard lock(logMutex);
    logged.emplace_back(block);
  };
  start(std::move(o));
  // Many requests in one go (read together, answered from the buffer), a HEAD among them; the
  // last one closes the connection.
  constexpr int kRequests = 2000;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) {
    std::string method = i == kRequests / 2 ? "HEAD" : "GET";
    requests += method + " /version?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n" +
                (i + 1 == kRequests ? "Connection: close\r\n" : "") + "\r\n";
  }
  fs::path input = app.dir.path() / "pipelined";
  std::ofstream(input, std::ios::binary) << requests;
  auto out =
      run("timeout 20 openssl s_client -quiet -ign_eof -connect 127.0.0.1:" + std::to_string(port) +
          " <" + input.string());
  std::size_t answers = 0;
  std::size_t bodies = 0;
  for (auto at = out.out.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos;
       at = out.out.find("HTTP/1.1 200 OK\r\n", at + 1)) {
    ++answers;
  }
  for (auto at = out.out.find(R"({"version":"0.0.0"})"); at != std::string::npos;
       at = out.out.find(R"({"version":"0.0.0"})", at + 1)) {
    ++bodies;
  }
  EXPECT_EQ(answers, static_cast<std::size_t>(kRequests));
  EXPECT_EQ(bodies, static_cast<std::size_t>(kRequests - 1)) << "no body for the HEAD";
  EXPECT_NE(out.out.rfind("Connection: close\r\n"), std::string::npos);
  std::lock_guard lock(logMutex);
  ASSERT_EQ(logged.size(), static_cast<std::size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_NE(logged[i].find("(\"n\",\"" + std::to_string(i) + "\")"), std::string::npos)
        << logged[i];
  }
}

TEST_F(ServerTest, PlainHttpGetsTheExact426Bytes) {
  start(options());
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  std::string request = "GET /version HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(readUntilClosed(fd), server::kPlainHttpRefusal);
  ::close(fd);
}

TEST_F(ServerTest, AcceptsTls12And13OnlyAndOffersItsAlpnList) {
  auto o = options();
  o.transport.alpnProtocols = {"http/1.1"};
  start(std::move(o));
  std::string target = "-connect 127.0.0.1:" + std::to_string(port);
  auto sclient = [&](const std::string& args) {
    return run("openssl s_client " + target + " " + args + " </dev/null");
  };
  EXPECT_EQ(sclient("-tls1_2").status, 0);
  auto tls13 = sclient("-tls1_3 -alpn h2,http/1.1");
  EXPECT_EQ(tls13.status, 0);
  EXPECT_NE(tls13.out.find("ALPN protocol: http/1.1"), std::string::npos) << tls13.out;
  EXPECT_NE(sclient("-tls1_1 -cipher DEFAULT@SECLEVEL=0").status, 0);
  EXPECT_NE(sclient("-tls1 -cipher DEFAULT@SECLEVEL=0").status, 0);
  // TLS 1.2: forward-secret AEAD suites only.
  for (std::string aead : {"ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384",
                           "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305"}) {
    EXPECT_EQ(sclient("-tls1_2 -cipher " + aead).status, 0) << aead;
  }
  for (std::string weak : {"ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA",
                           "ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA384", "AES128-GCM-SHA256",
                           "DHE-RSA-AES128-GCM-SHA256"}) {
    EXPECT_NE(sclient("-tls1_2 -cipher " + weak).status, 0) << weak;
  }
}

TEST_F(ServerTest, RefusesBodiesOverTwoMebibytesDeclaredOrChunked) {
  start(options());
  fs::path at = app.dir.path() / "at";
  fs::path over = app.dir.path() / "over";
  std::ofstream(at) << std::string(2097152, 'a');
  std::ofstream(over) << std::string(2097153, 'a');
  auto post = [&](const fs::path& file, const std::string& extra) {
    return curl("-o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' " + extra +
                " --data-binary @" + file.string() + " " + url("/v0/register"));
  };
  EXPECT_EQ(post(at, ""), "200");
  EXPECT_EQ(curl("-H 'Content-Type: application/json' --data-binary @" + at.string() + " " +
                 url("/v0/register")),
            "2097152");
  EXPECT_EQ(post(over, ""), "413");
  EXPECT_EQ(post(over, "-H 'Transfer-Encoding: chunked'"), "413");
  EXPECT_EQ(post(at, "-H 'Transfer-Encoding: chunked'"), "200");
}

TEST_F(ServerTest, BodiesOverTheHeldBudgetGet503OverBothProtocols) {
  auto o = options();
  o.transport.maxHeldBodyBytes = 4096;
  std::mutex logMutex;
  std::vector<std::string> accessLog;
  o.pipeline.accessLogSink = [&](std::string_view line) {
    std::lock_guard lock(logMutex);
    accessLog.emplace_back(line);
  };
  auto refusalLines = [&] {
    std::lock_guard lock(logMutex);
    return std::count_if(accessLog.begin(), accessLog.end(), [](const std::string& line) {
      return line.find("POST /v0/register") != std::string::npos &&
             line.find("503 Service Unavailable") != std::string::npos;
    });
  };
  start(std::move(o));
  fs::path fits = app.dir.path() / "fits";
  fs::path over = app.dir.path() / "over";
  std::ofstream(fits) << std::string(4096, 'a');
  std::ofstream(over) << std::string(4097, 'a');
  for (std::string protocol : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(protocol);
    auto post = [&](const fs::path& file, const std::string& extra) {
      return run("curl -sk --max-time 10 " + protocol +
                 " -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' " + extra +
                 " --data-binary @" + file.string() + " " + url("/v0/register"))
          .out;
    };
    EXPECT_EQ(post(fits, ""), "200");
    auto before = refusalLines();
    EXPECT_EQ(post(over, ""), "503");
    EXPECT_EQ(refusalLines(), before + 1) << "the refusal has its access-log line";
    // A browser app reads the refusal as a 503, not as a CORS failure.
    std::string head = run("curl -sk --max-time 10 " + protocol +
                           " -o /dev/null -D - -H 'Origin: https://app.example' "
                           "-H 'Content-Type: application/json' --data-binary @" +
                           over.string() + " " + url("/v0/register"))
                           .out;
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_NE(head.find(" 503"), std::string::npos) << head;
    EXPECT_NE(head.find("access-control-allow-origin: *"), std::string::npos) << head;
    EXPECT_EQ(post(fits, ""), "200") << "what a refused request held is given back";
  }
  // A chunked HTTP/1.1 body may grow to the body limit, so it needs that much room.
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' "
                 "-H 'Transfer-Encoding: chunked' --data-binary @" +
                 fits.string() + " " + url("/v0/register")),
            "503");
}

TEST_F(ServerTest, AtTheConnectionCapTheLongestIdleConnectionMakesRoom) {
  auto o = options();
  o.transport.maxConnections = 2;
  start(std::move(o));
  // Each sends the first byte of a TLS record, so both are in the share that curl's connection
  // joins whether its hello arrived before it was accepted or after.
  int oldest = connectTo(port);
  ASSERT_GE(oldest, 0);
  ASSERT_EQ(::send(oldest, "\x16", 1, MSG_NOSIGNAL), 1);
  int younger = connectTo(port);
  ASSERT_GE(younger, 0);
  ASSERT_EQ(::send(younger, "\x16", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(curl(url("/version")), R"({"version":"0.0.0"})");
  EXPECT_EQ(readUntilClosed(oldest), "") << "closed to admit the new connection";
  // The younger one was left alone (one I/O thread: its close would have come before the answer).
  pollfd p{younger, POLLIN | POLLRDHUP, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ::close(oldest);
  ::close(younger);
}

TEST_F(ServerTest, SlowHandlerDoesNotStallOtherRequests) {
  start(options());
  auto held = std::async(std::launch::async, [&] { return curl(url("/v0/tor")); });
  ASSERT_TRUE(slow.waitForWaiters(1)) << "the slow handler never began";
  // Answered while the slow handler is held: a stalled server leaves curl without an answer.
  EXPECT_EQ(curl(url("/version")), R"({"version":"0.0.0"})");
  slow.open();
  EXPECT_EQ(held.get(), "\"slow\"");
}

TEST_F(ServerTest, StopGivesAHungHandlerABoundedGraceAndReturns) {
  auto o = options();
  std::atomic<bool> logged{false};
  o.pipeline.accessLogSink = [&](std::string_view line) {
    if (line.find("/v0/tor") != std::string_view::npos) {
      logged = true;
    }
  };
  start(std::move(o));
  auto client = std::async(std::launch::async, [&] { return curl(url("/v0/tor")); });
  ASSERT_TRUE(slow.waitForWaiters(1));
  auto began = std::chrono::steady_clock::now();
  daemon::stopWebServer(*app.ctx);
  serverThread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, kStopGrace + 3s);
  EXPECT_EQ(client.get(), "") << "the connection was closed without an answer";
  // The handler finishes on its own thread after all; it must not find anything gone.
  slow.open();
  EXPECT_TRUE(agent::testing::eventually([&] { return logged.load(); }, 10s));
}

// Two requests that reach the server in one segment, each in a TLS record of its own: the server
// reads both records at once, and the second request, already in hand when the first is answered,
// is answered without waiting for more bytes on the socket. Over both I/O contexts, which share
// the listening socket.
TEST_F(ServerTest, PipelinedRecordsAreAnsweredFromWhatIsAlreadyRead) {
  auto o = options();
  o.transport.ioThreads = 2;
  start(std::move(o));
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(ctx);
  const std::string get = "GET /version HTTP/1.1\r\nHost: localhost\r\n";
  for (int round = 0; round < 4; ++round) {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    timeval limit{5, 0};  // a request left waiting shows as a read that times out
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    ASSERT_EQ(SSL_connect(ssl.get()), 1);
    // Both records are written to memory first and sent with one send().
    BIO* records = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl.get(), records);
    std::string first = get + "\r\n", second = get + "Connection: close\r\n\r\n";
    ASSERT_GT(SSL_write(ssl.get(), first.data(), static_cast<int>(first.size())), 0);
    ASSERT_GT(SSL_write(ssl.get(), second.data(), static_cast<int>(second.size())), 0);
    char* bytes = nullptr;
    long length = BIO_get_mem_data(records, &bytes);
    ASSERT_EQ(::send(fd, bytes, static_cast<std::size_t>(length), 0), length);
    std::string answers;
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) {
      answers.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t count = 0;
    for (auto at = answers.find("HTTP/1.1 200"); at != std::string::npos;
         at = answers.find("HTTP/1.1 200", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 2u) << answers;
    ::close(fd);
  }
}

TEST_F(ServerTest, IdleConnectionsAreClosed) {
  auto o = options();
  o.transport.idleTimeout = 300ms;
  start(std::move(o));
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(readUntilClosed(fd), "");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  ::close(fd);
}

TEST_F(ServerTest, StopFreesThePortAndEmptiesTheCell) {
  start(options());
  ASSERT_TRUE(app.ctx->agentWebServerThread().load());
  int idle = connectTo(port);  // an open connection does not hold the stop up
  daemon::stopWebServer(*app.ctx);
  EXPECT_FALSE(app.ctx->agentWebServerThread().load());
  serverThread.join();
  EXPECT_FALSE(serverError) << "a stop is a normal end";
  EXPECT_EQ(readUntilClosed(idle), "");
  ::close(idle);

  // The port can be listened on again at once (with SO_REUSEADDR, as the server itself binds,
  // since the closed connections may linger in TIME_WAIT).
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port still held";
  EXPECT_EQ(::listen(fd, 1), 0);
  ::close(fd);

  daemon::stopWebServer(*app.ctx);  // a second stop does nothing
  EXPECT_FALSE(app.ctx->agentWebServerThread().load());
}

TEST_F(ServerTest, PortInUseIsRaisedAndTheCellNamesTheEndedServer) {
  start(options());
  auto first = app.ctx->agentWebServerThread().load();
  testing::TestApp other;
  auto o = options();
  o.transport.port = port;
  o.sessionKeyFile = app.dir.path() / "config" / "other.aes";
  EXPECT_THROW(daemon::startWebServer(*other.ctx, std::move(o)), std::system_error);
  auto ended = other.ctx->agentWebServerThread().load();
  ASSERT_TRUE(ended);
  ended->stop();  // stopping an ended server does nothing
  daemon::stopWebServer(*other.ctx);
  EXPECT_FALSE(other.ctx->agentWebServerThread().load());
  EXPECT_EQ(curl(url("/version")), R"({"version":"0.0.0"})") << "the first server still serves";
}

TEST_F(ServerTest, MissingCertificateOrKeyFolderFailsTheStart) {
  auto o = options();
  o.transport.certFile = app.dir.path() / "missing.pem";
  EXPECT_THROW(daemon::startWebServer(*app.ctx, o), std::runtime_error);
  auto p = options();
  p.sessionKeyFile = app.dir.path() / "no-such-folder" / "key.aes";
  EXPECT_THROW(daemon::startWebServer(*app.ctx, p), std::exception);
}

TEST(StopWebServer, WithNoServerRecordedDoesNothing) {
  testing::TestApp app;
  daemon::stopWebServer(*app.ctx);
  EXPECT_FALSE(app.ctx->agentWebServerThread().load());
}

}  // namespace
}  // namespace agent::server
