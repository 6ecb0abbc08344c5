#pragma once
// The start of one accepted connection: tells TLS from plain HTTP (plain HTTP gets the fixed 426
// answer), completes the TLS handshake within the idle time-out, then hands the TLS stream to the
// session of the protocol ALPN chose: an h2::Session for "h2", an Http1Session otherwise. Every
// member runs on the thread of the connection's I/O context.
//
// What it holds on the way:
//   silent      accepted, nothing read: the socket and its slot (silent share), no buffer;
//   detecting   first bytes arrived (slot heard): the read buffer with the bytes seen so far;
//   handshake   the TlsStream, holding the bytes the detection read;
//   handed off  nothing: the stream and the slot are the session's, which takes its place in the
//               connection table.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/connection_env.hpp"
#include "server/connection_table.hpp"
#include "server/tls_stream.hpp"

namespace agent::server {

// Sent whole to a client that speaks plain HTTP to the TLS port, before the connection is closed.
inline constexpr std::string_view kPlainHttpRefusal =
    "HTTP/1.1 426 Upgrade Required        \r\n"
    "Upgrade: TLS/1.0, HTTP/1.1        \r\n"
    "Connection: Upgrade        \r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "This server only accepts secure HTTPS connections.";

class TlsHandshake final : public ConnectionControl,
                           public std::enable_shared_from_this<TlsHandshake> {
 public:
  TlsHandshake(const ConnectionEnv& env, boost::asio::ip::tcp::socket socket,
               std::shared_ptr<ConnectionSlot> slot);
  void start();
  // The server is stopping, or the table makes room: from any thread, the connection closes
  // (unless it has been handed off meanwhile: its session was told instead).
  void stop() override { evict(); }
  void evict() override;
  // Closes the socket at once; only called while no I/O thread runs.
  void forceClose() override;

 private:
  void awaitFirstBytes();
  void onFirstBytes(boost::beast::error_code ec);
  void onDetect(boost::beast::error_code ec, bool isTls);
  void onHandshake(boost::beast::error_code ec, std::size_t);
  void serveHttp2();
  // Ends the connection after `step` failed, with a line naming the step unless the failure only
  // says the client went away.
  void fail(boost::beast::error_code ec, std::string_view step);
  void close();
  boost::asio::ip::tcp::socket& lowest() { return tls_ ? tls_->next_layer() : tcp_; }

  const ConnectionEnv& env_;
  std::shared_ptr<ConnectionSlot> slot_;
  boost::asio::ip::tcp::socket tcp_;
  std::optional<TlsStream> tls_;
  boost::beast::flat_buffer buffer_;  // what the detection read
  // The first bytes and the handshake together get the idle time-out.
  boost::asio::steady_timer deadline_;
  std::string peer_;
  bool done_ = false;  // handed off or closed
};

}  // namespace agent::server
