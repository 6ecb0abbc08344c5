// The HTTPS server stopping while an HTTP/2 stream is being answered: the client (nghttp) gets a
// GOAWAY without error and still the answer of the stream it had opened.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "daemon/handler_table.hpp"
#include "daemon/web_server.hpp"
#include "support/certificate.hpp"
#include "support/gate.hpp"
#include "support/watched_client.hpp"
#include "web/support.hpp"

namespace agent::http {
namespace {

using namespace std::chrono_literals;

TEST(H2ServerStop, GoawayThenTheRunningStreamIsAnswered) {
  testing::TestApp app;
  const auto cert = app.dir.path() / "certificate.pem";
  const auto key = app.dir.path() / "key.pem";
  agent::testing::makeTestCertificate(key.string(), cert.string(), "/CN=localhost");
  std::filesystem::create_directory(app.dir.path() / "config");

  // The handler is held until the client has seen the GOAWAY.
  agent::testing::Gate gate;
  daemon::WebServerOptions o = app.loopbackServerOptions(cert, key, 2);
  o.handlers.bind(web::Endpoint::GetTorAddressR, [&gate](const web::HandlerContext&) {
    gate.wait();
    return jsonContent("\"slow\"");
  });
  o.pipeline.accessLogSink = [](std::string_view) {};
  std::promise<std::uint16_t> listening;
  o.transport.onListening = [&listening](std::uint16_t p) { listening.set_value(p); };
  std::thread server(
      [&app, o = std::move(o)]() mutable { daemon::startWebServer(*app.ctx, std::move(o)); });
  auto bound = listening.get_future();
  ASSERT_EQ(bound.wait_for(10s), std::future_status::ready);
  const std::uint16_t port = bound.get();

  agent::testing::WatchedClient client("nghttp -v https://127.0.0.1:" + std::to_string(port) +
                                       "/v0/tor");
  const bool started = gate.waitForWaiters(1);
  // The stop waits for the handler: it runs beside the test.
  std::thread stop([&app] { daemon::stopWebServer(*app.ctx); });
  const bool goaway = started && client.waitFor("recv GOAWAY frame");
  gate.open();
  const int exitCode = client.join();
  stop.join();
  server.join();
  const std::string out = client.out();
  ASSERT_TRUE(started) << out << client.err();
  EXPECT_TRUE(goaway) << out;
  EXPECT_NE(out.find("error_code=NO_ERROR"), std::string::npos) << out;
  EXPECT_NE(out.find(":status: 200"), std::string::npos) << out;
  EXPECT_NE(out.find("\"slow\""), std::string::npos) << out;
  EXPECT_EQ(exitCode, 0) << out << client.err();
}

}  // namespace
}  // namespace agent::http
