// The HTTPS server stopping while an HTTP/2 stream is being answered: the client (nghttp) gets a
// GOAWAY without error and still the answer of the stream it had opened.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "daemon/handler_table.hpp"
#include "support/certificate.hpp"
#include "sys/process.hpp"
#include "web/support.hpp"
#include "web/web_server.hpp"

namespace agent::http {
namespace {

using namespace std::chrono_literals;

TEST(H2ServerStop, GoawayThenTheRunningStreamIsAnswered) {
  testing::TestApp app;
  const auto cert = app.dir.path() / "certificate.pem";
  const auto key = app.dir.path() / "key.pem";
  agent::testing::makeTestCertificate(key.string(), cert.string(), "/CN=localhost");
  std::filesystem::create_directory(app.dir.path() / "config");

  std::promise<void> entered;
  web::WebServerOptions o = app.loopbackServerOptions(cert, key, 2);
  o.handlers.bind(web::Endpoint::GetTorAddressR, [&entered](const web::HandlerContext&) {
    entered.set_value();
    std::this_thread::sleep_for(800ms);
    return jsonContent("\"slow\"");
  });
  o.pipeline.accessLogSink = [](std::string_view) {};
  std::promise<std::uint16_t> listening;
  o.transport.onListening = [&listening](std::uint16_t p) { listening.set_value(p); };
  std::thread server(
      [&app, o = std::move(o)]() mutable { http::web::startWebServer(*app.ctx, std::move(o)); });
  auto bound = listening.get_future();
  ASSERT_EQ(bound.wait_for(10s), std::future_status::ready);
  const std::uint16_t port = bound.get();

  sys::StatusResult result;
  std::thread client([&] {
    sys::PosixProcessRunner r;
    result =
        r.runStatus("nghttp", {"-v", "https://127.0.0.1:" + std::to_string(port) + "/v0/tor"}, "");
  });
  const bool started = entered.get_future().wait_for(10s) == std::future_status::ready;
  http::web::stopWebServer(*app.ctx);
  client.join();
  server.join();
  ASSERT_TRUE(started) << result.out << result.err;

  EXPECT_NE(result.out.find("recv GOAWAY frame"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("error_code=NO_ERROR"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(":status: 200"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\"slow\""), std::string::npos) << result.out;
}

}  // namespace
}  // namespace agent::http
