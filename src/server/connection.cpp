#include "server/connection.hpp"

#include <poll.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http/error.hpp>

#include "http/header_text.hpp"
#include "http/peer_address.hpp"

// The connection's own jobs: telling TLS from plain HTTP, the handshake, the hand-off to HTTP/2,
// the idle timer and the close. The HTTP/1.1 requests it serves are in http1_session.cpp.

namespace agent::http::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// An HTTP/2 connection's requests out at once all fit its share of the quick workers' queue.
static_assert(h2::kMaxWorkPerConnection <= lanes::kQuickPerConnection);

namespace {

// Failures that say only that a client went away, timed out or spoke nonsense: not worth a log
// line. Everything else that ends a connection is reported.
bool worthReporting(const beast::error_code& ec) {
  if (ec == net::error::eof || ec == net::error::connection_reset ||
      ec == net::error::broken_pipe || ec == net::error::operation_aborted ||
      ec == net::error::not_connected || ec == net::error::timed_out ||
      ec == net::error::connection_aborted || ec == net::error::bad_descriptor ||
      ec == beast::error::timeout || ec == net::ssl::error::stream_truncated) {
    return false;
  }
  if (ec.category() ==
          bhttp::make_error_code(bhttp::error::end_of_stream).category() ||  // beast http category
      ec.category() == net::error::get_ssl_category()) {
    return false;
  }
  return true;
}

}  // namespace

// True when the peer has closed its side of `fd` or the connection failed.
bool peerHungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Connection::enter(Phase phase) {
  phase_ = phase;
  slot_->setBusy(phase != Phase::Reading);
}

Connection::Connection(const ConnectionEnv& env, tcp::socket socket,
                       std::shared_ptr<ConnectionSlot> slot)
    : env_(env), slot_(std::move(slot)), tcp_(std::move(socket)) {
  beast::error_code ec;
  auto ep = tcp_.remote_endpoint(ec);
  if (!ec) {
    peer_ = peerAddressText(ep.address());
  }
}

tcp::socket& Connection::lowest() { return tls_ ? tls_->next_layer() : tcp_; }

void Connection::stop() {
  // The timer's executor, not the socket's: the socket moves into the TLS stream meanwhile.
  net::post(idleTimer_.get_executor(), [self = shared_from_this()] {
    self->stopping_ = true;
    if (!self->handedOff_ && self->phase_ == Phase::Reading) {
      self->close();
    }
  });
}

void Connection::forceClose() {
  slot_->socketClosed();
  beast::error_code ec;
  lowest().close(ec);
}

void Connection::evict() {
  // The timer's executor, as in stop().
  net::post(idleTimer_.get_executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->close();
    }
  });
}

void Connection::start() {
  slot_->setControl(weak_from_this());
  net::dispatch(tcp_.get_executor(), [self = shared_from_this()] {
    self->extendIdle();  // the connection's deadline covers the first bytes too
    self->awaitFirstBytes();
  });
}

// Nothing is read (and no buffer taken) until the first bytes are there.
void Connection::awaitFirstBytes() {
  tcp_.async_wait(tcp::socket::wait_read,
                  beast::bind_front_handler(&Connection::onFirstBytes, shared_from_this()));
}

void Connection::onFirstBytes(beast::error_code ec) {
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
                          beast::bind_front_handler(&Connection::onDetect, shared_from_this()));
}

void Connection::onDetect(beast::error_code ec, bool isTls) {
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
  buffer_.consume(buffer_.size());
  extendIdle();
  tls_->async_handshake(beast::bind_front_handler(&Connection::onHandshake, shared_from_this()));
}

void Connection::onHandshake(beast::error_code ec, std::size_t) {
  if (ec) {
    return fail(ec, "handshake");
  }
  slot_->touch();
  // HTTP/2 when ALPN chose "h2": the TLS stream moves to an HTTP/2 session, which hands each
  // stream's request to the same work lanes and adds the same "Server" and "Date" fields as
  // the HTTP/1.1 write() (http1_session.cpp).
  if (h2::alpnChoseH2(tls_->native_handle())) {
    auto submit = [&env = env_, client = client_](Request request, lanes::GoneFlag gone,
                                                  h2::StreamDone done) {
      const lanes::WorkPlan plan = env.sink.plan(request);
      // Work the lanes drop unstarted at the stop is refused on its stream.
      auto dropped = [done] { done(std::nullopt); };
      env.lanes.submit(
          std::move(request), plan, client, std::move(gone),
          [done = std::move(done)](Response response) {
            stampServerAndDate(response.headers);
            done(std::move(response));
          },
          std::move(dropped));
    };
    h2::SessionOptions options;
    options.idleTimeout = env_.idleTimeout;
    options.connection.bodyBudget = &env_.bodies;
    options.slot = slot_;
    handedOff_ = true;
    cancelIdle();
    h2::serveHttp2(std::move(*tls_), std::move(submit), std::move(options), env_.h2Budgets,
                   env_.table);
    return;
  }
  // The context reads ahead (ServerTlsContext): what is read beyond a record stays in OpenSSL's
  // buffer, where continueHeader looks first.
  readHeader();
}

void Connection::armIdle() {
  idleArmed_ = true;
  idleTimer_.expires_at(idleDeadline_);
  idleTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec == net::error::operation_aborted) {
      return;  // cancelled: whoever cancelled it has set it again if need be
    }
    self->idleArmed_ = false;
    if (ec || self->handedOff_ || self->gone_->load(std::memory_order_relaxed)) {
      return;
    }
    auto now = std::chrono::steady_clock::now();
    if (self->phase_ == Phase::Working) {
      // The request's work is out: not idle; the deadline starts again once it is answered.
      self->idleDeadline_ = now + self->env_.idleTimeout;
    } else if (now >= self->idleDeadline_) {
      return self->close();  // timed out, as quietly as a read that timed out
    }
    self->armIdle();
  });
}

void Connection::cancelIdle() {
  if (idleArmed_) {
    idleArmed_ = false;
    idleTimer_.cancel();
  }
}

void Connection::closeTls() {
  // The shutdown gets its own, shorter deadline.
  cancelIdle();
  idleDeadline_ = std::chrono::steady_clock::now() + kTlsShutdownTimeout;
  armIdle();
  tls_->async_shutdown(
      [self = shared_from_this()](beast::error_code, std::size_t) { self->close(); });
}

void Connection::fail(beast::error_code ec, std::string_view step) {
  if (worthReporting(ec)) {
    env_.report(std::string(step) + ": " + ec.message());
  }
  close();
}

void Connection::close() {
  slot_->socketClosed();
  gone_->store(true, std::memory_order_release);
  phase_ = Phase::Closed;  // not published: the table no longer looks into a closed slot
  cancelIdle();
  beast::error_code ignored;
  lowest().close(ignored);
}

}  // namespace agent::http::server
