// The transport alone over a fake request sink: where it listens, and one answer over each
// protocol as real clients see it.
#include "server/https_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <thread>

#include "server/listen_endpoint.hpp"
#include "server/tls_handshake.hpp"
#include "support/certificate.hpp"
#include "support/fake_sink.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace agent::server {
namespace {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

// The first test checks address selection alone: listenEndpoint gets a host form, a port and a
// resolver callback, and no client connects. The second runs an HttpsServer on a thread of its
// own, learns its port through a promise that onListening fulfils, then talks to it with curl and
// with a raw socket.
TEST(ListenEndpoint, EachHostFormGivesItsAddressFamilyAndV6OnlySetting) {
  // Port 4000 differs from the 443 passed in, so a match shows that the resolver's endpoint is
  // used whole, port included.
  const auto named = tcp::endpoint(net::ip::make_address("192.0.2.7"), 4000);
  struct Case {
    const char* host;
    tcp::endpoint endpoint;
    bool v6only;
  } cases[] = {
      {"*", {net::ip::address_v4::any(), 443}, false},
      {"*4", {net::ip::address_v4::any(), 443}, false},
      {"!4", {net::ip::address_v4::any(), 443}, false},
      {"*6", {net::ip::address_v6::any(), 443}, false},
      {"!6", {net::ip::address_v6::any(), 443}, true},
      {"box.local", named, false},
  };
  for (const auto& c : cases) {
    std::string resolved;
    auto got = listenEndpoint(config::listenHostFromText(c.host), 443,
                              [&](const std::string& name, unsigned short port) {
                                resolved = name + ":" + std::to_string(port);
                                return named;
                              });
    EXPECT_EQ(got.endpoint, c.endpoint) << c.host;
    EXPECT_EQ(got.v6only, c.v6only) << c.host;
    // The wildcard forms must not reach the resolver, which leaves this string empty; only
    // box.local is looked up, together with its port.
    EXPECT_EQ(resolved, std::string(c.host) == "box.local" ? "box.local:443" : "") << c.host;
  }
}

std::string run(const std::string& command) { return agent::testing::runShell(command).out; }

TEST(HttpsServer, ServesTheSinksAnswerOverBothProtocolsAndRefusesPlainHttp) {
  agent::testing::TempDir dir;
  const auto cert = dir.path() / "certificate.pem";
  const auto key = dir.path() / "key.pem";
  agent::testing::makeTestCertificate(key.string(), cert.string(), "/CN=localhost");
  auto sink = std::make_unique<agent::testing::FakeSink>();
  // Echoing the request line into the body lets the client's output show what reached the sink.
  sink->answer = [](const http::Request& r) {
    http::Response response;
    response.headers.set("Content-Type", http::kTextContentType);
    response.body = r.method + " " + r.target + " " + r.httpVersion;
    return response;
  };
  ServerOptions o;
  o.host = config::listenHostFromText("127.0.0.1");
  // Port 0 has the system pick a free port, so the number is known only once onListening reports
  // it.
  o.port = 0;
  o.certFile = cert;
  o.keyFile = key;
  o.ioThreads = 1;
  o.workerThreads = 1;
  std::promise<std::uint16_t> bound;
  o.onListening = [&](std::uint16_t port) { bound.set_value(port); };
  HttpsServer listener(std::move(o), std::move(sink));
  std::thread serving([&] { listener.run(); });
  const auto port = bound.get_future().get();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/x?y=1";

  for (const char* protocol : {"--http1.1", "--http2"}) {
    // -i puts the response headers into the output searched below, -k accepts the test
    // certificate, and the quotes keep the shell from expanding the "?".
    const auto out = run(std::string("curl -sk -i ") + protocol + " '" + url + "'");
    EXPECT_NE(out.find(" 200"), std::string::npos) << protocol << ": " << out;
    // HTTP/2 sends header names in lower case, so the first letter is left out to match both
    // "Server" and "server".
    EXPECT_NE(out.find("erver: agent\r\n"), std::string::npos) << protocol << ": " << out;
    EXPECT_NE(out.find("ate: "), std::string::npos) << protocol << ": " << out;
    EXPECT_NE(out.find("\r\n\r\nGET /x?y=1 HTTP/"), std::string::npos) << protocol << ": " << out;
  }

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string refusal;
  char buf[1024];
  // The refusal may arrive in pieces; the loop ends when the server closes the connection or a
  // read fails.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    refusal.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(refusal, kPlainHttpRefusal);

  // run() occupies the serving thread, so join() would not return without this stop.
  listener.stop();
  serving.join();
}

}  // namespace
}  // namespace agent::server
