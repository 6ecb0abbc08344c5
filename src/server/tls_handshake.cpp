#include "server/tls_handshake.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/detect_ssl.hpp>

#include "http/peer_address.hpp"
#include "server/h2/server_h2.hpp"
#include "server/http1_session.hpp"
#include "server/socket_checks.hpp"

namespace agent::server {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

// An HTTP/2 connection's requests out at once all fit its share of the quick workers' queue.
static_assert(h2::kMaxWorkPerConnection <= lanes::kQuickPerConnection);

TlsHandshake::TlsHandshake(const ConnectionEnv& env, tcp::socket socket,
                           std::shared_ptr<ConnectionSlot> slot)
    : env_(env),
      slot_(std::move(slot)),
      tcp_(std::move(socket)),
      buffer_(kReadBufferLimit),
      deadline_(tcp_.get_executor()) {
  beast::error_code ec;
  auto ep = tcp_.remote_endpoint(ec);
  if (!ec) {
    peer_ = http::peerAddressText(ep.address());
  }
}

void TlsHandshake::evict() {
  // The timer's executor, not the socket's: the socket moves into the TLS stream meanwhile.
  net::post(deadline_.get_executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock(); self && !self->done_) {
      self->close();
    }
  });
}

void TlsHandshake::forceClose() {
  if (slot_) {  // not yet handed off
    slot_->socketClosed();
  }
  beast::error_code ec;
  lowest().close(ec);
}

void TlsHandshake::start() {
  slot_->setControl(weak_from_this());
  net::dispatch(tcp_.get_executor(), [self = shared_from_this()] {
    // The connection's deadline covers the first bytes too.
    self->deadline_.expires_after(self->env_.idleTimeout);
    self->deadline_.async_wait([weak = self->weak_from_this()](beast::error_code ec) {
      if (auto me = weak.lock(); me && !ec && !me->done_) {
        me->close();  // timed out, as quietly as a read that timed out
      }
    });
    self->awaitFirstBytes();
  });
}

// Nothing is read (and no buffer taken) until the first bytes are there.
void TlsHandshake::awaitFirstBytes() {
  tcp_.async_wait(tcp::socket::wait_read,
                  beast::bind_front_handler(&TlsHandshake::onFirstBytes, shared_from_this()));
}

void TlsHandshake::onFirstBytes(beast::error_code ec) {
  if (ec) {
    return fail(ec, "read");
  }
  if (!bytesWaiting(tcp_.native_handle())) {
    if (peerHungUp(tcp_.native_handle())) {
      return close();  // it left without a byte, and takes no room from others
    }
    return awaitFirstBytes();  // woken without cause
  }
  if (!slot_->hear()) {
    return close();
  }
  beast::async_detect_ssl(tcp_, buffer_,
                          beast::bind_front_handler(&TlsHandshake::onDetect, shared_from_this()));
}

void TlsHandshake::onDetect(beast::error_code ec, bool isTls) {
  if (ec) {
    return fail(ec, "detect");
  }
  slot_->touch();
  if (!isTls) {
    // Plain HTTP on the TLS port: the fixed refusal, then close.
    net::async_write(tcp_, net::buffer(kPlainHttpRefusal),
                     [self = shared_from_this()](beast::error_code, std::size_t) {
                       beast::error_code ignored;
                       self->tcp_.shutdown(tcp::socket::shutdown_send, ignored);
                       self->close();
                     });
    return;
  }
  auto seen = buffer_.data();
  tls_.emplace(std::move(tcp_), env_.tls.native_handle(),
               std::string_view(static_cast<const char*>(seen.data()), seen.size()));
  buffer_ = beast::flat_buffer();
  tls_->async_handshake(beast::bind_front_handler(&TlsHandshake::onHandshake, shared_from_this()));
}

void TlsHandshake::onHandshake(beast::error_code ec, std::size_t) {
  if (ec) {
    return fail(ec, "handshake");
  }
  slot_->touch();
  done_ = true;
  deadline_.cancel();
  if (h2::alpnChoseH2(tls_->native_handle())) {
    return serveHttp2();
  }
  // Not make_shared, as for this object (see HttpsServer::Impl::onAccept).
  std::shared_ptr<Http1Session> session(
      new Http1Session(env_, std::move(*tls_), std::move(slot_), std::move(peer_)));
  session->start();
}

// The TLS stream moves to an HTTP/2 session, which hands each stream's request the one way
// HTTP/1.1 requests go too (RequestPath).
void TlsHandshake::serveHttp2() {
  auto submit = [&requests = env_.requests, client = lanes::LaneClient(slot_)](
                    http::Request request, lanes::GoneFlag gone, h2::StreamDone done) {
    // Work the lanes drop unstarted at the stop is refused on its stream.
    auto dropped = [done] { done(std::nullopt); };
    auto answered = requests.submit(
        std::move(request), client, std::move(gone),
        // Called only when the work goes out: `done` is not used here then.
        [&done] {
          return [done = std::move(done)](http::Response response) { done(std::move(response)); };
        },
        std::move(dropped));
    if (answered) {
      done(std::move(*answered));
    }
  };
  h2::SessionOptions options;
  options.idleTimeout = env_.idleTimeout;
  options.connection.bodyBudget = &env_.bodies;
  options.slot = std::move(slot_);
  h2::serveHttp2(std::move(*tls_), std::move(submit), std::move(options), env_.budgets, env_.table);
}

void TlsHandshake::fail(beast::error_code ec, std::string_view step) {
  if (worthReporting(ec)) {
    env_.report(std::string(step) + ": " + ec.message());
  }
  close();
}

void TlsHandshake::close() {
  done_ = true;
  slot_->socketClosed();
  deadline_.cancel();
  beast::error_code ignored;
  lowest().close(ignored);
}

}  // namespace agent::server
