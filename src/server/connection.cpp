#include "server/connection.hpp"

#include <poll.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <limits>

#include "http/header_text.hpp"
#include "http/peer_address.hpp"
#include "server/beast_request.hpp"
#include "server/http1_response.hpp"

namespace agent::http::server {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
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

// True when the peer has closed its side of `fd` or the connection failed.
bool peerHungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// See Connection::inlineDepth_.
constexpr unsigned kInlineDepth = 16;
// The most one read asks of the TLS stream (Beast's own step).
constexpr std::size_t kReadStep = 64 * 1024;

Response plainAnswer(unsigned status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", kTextContentType);
  r.body = std::string(text);
  return r;
}

}  // namespace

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
  // write() below.
  if (h2::alpnChoseH2(tls_->native_handle())) {
    auto submit = [&env = env_, client = client_](Request request, lanes::GoneFlag gone,
                                                  std::function<void(Response)> done) {
      env.lanes.submit(std::move(request), client, std::move(gone),
                       [done = std::move(done)](Response response) {
                         stampServerAndDate(response.headers);
                         done(std::move(response));
                       });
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

void Connection::readHeader() {
  headerParser_.emplace();
  headerParser_->header_limit(kHeaderLimit);
  // The body limit is applied once the header is known: a declared length over it is answered
  // 413 without reading the body, not refused as a malformed request. (No boost::none here: Beast
  // 1.74 compares a length with an empty limit as greater.)
  headerParser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  parser_.reset();
  response_.reset();
  extendIdle();
  continueHeader(false);
}

// Reads the request head as Beast's header read does (the parser takes what the buffer holds,
// then the TLS stream is read until the head is whole, the buffer's limit is reached or the stream
// ends), but drives the TLS stream itself: no composed operation, and a head that is already there
// is answered without a trip through the I/O context. Unless `readable` (the socket was just
// reported so), a read that has nothing buffered to start from waits for the socket first instead
// of trying it: the wait itself looks at the socket's state when it begins, so no byte that has
// arrived meanwhile is missed.
void Connection::continueHeader(bool readable) {
  if (inlineDepth_ >= kInlineDepth) {
    net::post(lowest().get_executor(),
              [self = shared_from_this()] { self->continueHeader(false); });
    return;
  }
  beast::error_code ec;
  for (;;) {
    if (buffer_.size() > 0) {
      buffer_.consume(headerParser_->put(buffer_.data(), ec));
      if (ec != bhttp::error::need_more && (ec || headerParser_->is_header_done())) {
        break;
      }
      ec = {};
    }
    std::size_t size = beast::read_size(buffer_, kReadStep);
    if (size == 0) {
      ec = bhttp::error::buffer_overflow;
      break;
    }
    if (!readable && SSL_has_pending(tls_->native_handle()) == 0) {
      if (buffer_.size() == 0) {
        // Until the next request begins to arrive the connection holds no read or write buffer.
        buffer_.shrink_to_fit();
        std::string().swap(out_);
      }
      return awaitSocket(TlsWait::Readable, &Connection::onReadable, &Connection::failHeader);
    }
    auto space = buffer_.prepare(size);
    std::size_t n = 0;
    TlsWait wait = tls_->attempt(TlsStep::Read, space.data(), space.size(), ec, n);
    if (wait != TlsWait::None) {
      return awaitSocket(wait, &Connection::onReadable, &Connection::failHeader);
    }
    buffer_.commit(n);
    if (ec == net::error::eof) {
      if (headerParser_->got_some()) {
        ec = {};
        headerParser_->put_eof(ec);  // a head cut off: partial_message
        break;
      }
      ec = bhttp::error::end_of_stream;
      break;
    }
    if (ec) {
      break;
    }
  }
  ++inlineDepth_;
  onHeader(ec, 0);
  --inlineDepth_;
}

// Waits until the socket is ready for the TLS stream's next try, then goes on with `next`; a wait
// that fails (the socket closed or cancelled) ends in `failed`.
void Connection::awaitSocket(TlsWait wait, void (Connection::*next)(),
                             void (Connection::*failed)(beast::error_code)) {
  lowest().async_wait(wait == TlsWait::Readable ? tcp::socket::wait_read : tcp::socket::wait_write,
                      [self = shared_from_this(), next, failed](beast::error_code ec) {
                        if (ec) {
                          return ((*self).*failed)(ec);
                        }
                        ((*self).*next)();
                      });
}

void Connection::onReadable() { continueHeader(true); }

void Connection::failHeader(beast::error_code ec) { onHeader(ec, 0); }

void Connection::failWrite(beast::error_code ec) { onWrite(writeCloses_, ec, 0); }

void Connection::refuseMalformed() {
  head_ = false;
  keepAlive_ = false;
  write(plainAnswer(400, "Bad Request"));
}

void Connection::onHeader(beast::error_code ec, std::size_t) {
  if (ec) {
    if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return refuseMalformed();  // a malformed request: a plain 400 and the end of the connection
    }
    return fail(ec, "read");
  }
  slot_->touch();
  auto& header = headerParser_->get();
  if (!headFramingIsSound(header)) {
    return refuseMalformed();
  }
  auto declared = headerParser_->content_length();
  if (declared && *declared > kMaxRequestBodyLength) {
    // Not read at all: answered 413 by the request path, and the connection closes since the
    // unread body still stands between this request and the next.
    Request request = requestFromHead(header);
    request.declaredLength = *declared;
    serve(std::move(request), true);
    return;
  }
  // The body is held in memory while it arrives and while its request runs: it must fit the
  // server's budget (a chunked body may grow up to the limit).
  std::size_t holds = declared                   ? static_cast<std::size_t>(*declared)
                      : headerParser_->chunked() ? static_cast<std::size_t>(kMaxRequestBodyLength)
                                                 : 0;
  bodyHold_ = BodyHold(env_.bodies, 0);
  if (holds > 0 && !bodyHold_.grow(holds)) {
    // Not read at all: the request path refuses it (503), and the connection closes since the
    // unread body still stands between this request and the next.
    Request request = requestFromHead(header);
    request.bodyOverBudget = true;
    if (declared) {
      request.declaredLength = *declared;
    }
    serve(std::move(request), true);
    return;
  }
  if (headerParser_->is_done()) {
    // No body follows (the common GET): answered from the head, without another read.
    Request request = requestFromHead(header);
    if (declared) {
      request.declaredLength = *declared;
    }
    serve(std::move(request), !header.keep_alive());
    return;
  }
  auto expect = header[bhttp::field::expect];
  if (equalsIgnoringCase({expect.data(), expect.size()}, "100-continue") &&
      !headerParser_->is_done()) {
    extendIdle();
    net::async_write(*tls_, net::buffer(kContinue),
                     [self = shared_from_this()](beast::error_code wec, std::size_t) {
                       if (wec) {
                         return self->fail(wec, "write");
                       }
                       self->readBody();
                     });
    return;
  }
  readBody();
}

void Connection::readBody() {
  parser_.emplace(std::move(*headerParser_));
  headerParser_.reset();
  parser_->body_limit(kMaxRequestBodyLength);
  extendIdle();
  bhttp::async_read(*tls_, buffer_, *parser_,
                    beast::bind_front_handler(&Connection::onBody, shared_from_this()));
}

void Connection::onBody(beast::error_code ec, std::size_t) {
  bool tooLarge = ec == bhttp::error::body_limit;
  if (ec && !tooLarge) {
    return fail(ec, "read");
  }
  slot_->touch();
  auto& m = parser_->get();
  Request request = requestFromHead(m.base());
  if (auto len = parser_->content_length()) {
    request.declaredLength = *len;
  }
  if (tooLarge) {
    request.bodyTooLarge = true;  // a chunked body over the limit
  } else {
    request.body = std::move(m.body());
  }
  serve(std::move(request), tooLarge || !m.keep_alive());
}

void Connection::serve(Request request, bool closeAfter) {
  request.secure = true;
  request.peerAddress = peer_;
  head_ = request.method == "HEAD";
  keepAlive_ = !closeAfter;
  if (env_.sink.plan(request).kind == lanes::WorkKind::Inline) {
    // Nothing here blocks: answered on this I/O thread, without the trip to the workers.
    bodyHold_.release();
    return write(env_.sink.handle(std::move(request)));
  }
  // While the work runs the connection is not idle: no time-out, but a client that hangs up
  // meanwhile has its work dropped if it has not started.
  enter(Phase::Working);
  watchForHangUp();
  auto hold = std::make_shared<BodyHold>(std::move(bodyHold_));
  env_.lanes.submit(std::move(request), client_, gone_,
                    [self = shared_from_this(), hold](Response response) mutable {
                      net::post(self->lowest().get_executor(),
                                [self, hold, response = std::move(response)]() mutable {
                                  hold->release();
                                  self->answer(std::move(response));
                                });
                    });
}

// Waits for the socket to turn readable while the request's work is out: a peer that has hung up
// is gone, and the connection closes; bytes it sent ahead (a pipelined request) are left unread.
void Connection::watchForHangUp() {
  lowest().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (ec || self->phase_ != Phase::Working) {
      return;
    }
    if (peerHungUp(self->lowest().native_handle())) {
      self->close();
      return;
    }
    self->watchForHangUp();
  });
}

void Connection::answer(Response response) {
  enter(Phase::Reading);
  if (gone_->load()) {
    return;  // closed while the work ran: the answer has no one to go to
  }
  beast::error_code ignored;
  lowest().cancel(ignored);  // the hang-up watch
  write(std::move(response));
}

void Connection::write(Response response) {
  if (stopping_) {
    // The last answer of this connection: the client must not send another request on it.
    keepAlive_ = false;
  }
  bool bodyInline = false;
  Http1Framing framing{head_, keepAlive_, currentHttpDate()};
  const bool close = !keepAlive_;
  enter(Phase::Writing);
  extendIdle();
  out_.reserve(kWriteBufferStart);
  if (renderHttp1Response(out_, response, framing, bodyInline)) {
    // Head and body in one buffer; a body too large to copy follows as a second one.
    if (!bodyInline) {
      outBody_ = std::move(response.body);
    }
    written_ = 0;
    writeCloses_ = close;
    return continueWrite();
  }
  auto& res = response_.emplace();
  res.version(11);
  res.result(static_cast<unsigned>(response.status));
  std::optional<std::string> headLength;
  for (const auto& [name, value] : response.headers.fields()) {
    if (equalsIgnoringCase(name, "Content-Length")) {
      headLength = value;
      continue;
    }
    res.insert(name, value);
  }
  res.set(bhttp::field::server, beast::string_view(kServerName.data(), kServerName.size()));
  res.set(bhttp::field::date, beast::string_view(framing.date.data(), framing.date.size()));
  res.keep_alive(keepAlive_);
  if (head_) {
    res.set(bhttp::field::content_length,
            headLength.value_or(std::to_string(response.body.size())));
  } else if (!statusHasNoBody(response.status)) {
    res.body() = std::move(response.body);
    res.content_length(res.body().size());
  }
  bhttp::async_write(*tls_, res,
                     beast::bind_front_handler(&Connection::onWrite, shared_from_this(), close));
}

// Writes what is left of out_ and outBody_, one TLS record per try, straight on the TLS stream.
void Connection::continueWrite() {
  for (;;) {
    std::string_view rest = written_ < out_.size()
                                ? std::string_view(out_).substr(written_)
                                : std::string_view(outBody_).substr(written_ - out_.size());
    if (rest.empty()) {
      return onWrite(writeCloses_, {}, 0);
    }
    beast::error_code ec;
    std::size_t n = 0;
    TlsWait wait =
        tls_->attempt(TlsStep::Write, const_cast<char*>(rest.data()), rest.size(), ec, n);
    if (wait != TlsWait::None) {
      return awaitSocket(wait, &Connection::continueWrite, &Connection::failWrite);
    }
    if (ec) {
      return onWrite(writeCloses_, ec, 0);
    }
    written_ += n;
  }
}

void Connection::onWrite(bool close, beast::error_code ec, std::size_t) {
  enter(Phase::Reading);
  // Swapped out, not assigned: a std::string assigned an empty one keeps its memory.
  std::string().swap(outBody_);
  if (out_.capacity() > kIdleWriteBuffer) {
    std::string().swap(out_);
  }
  if (ec) {
    return fail(ec, "write");
  }
  slot_->touch();
  if (close) {
    return closeTls();
  }
  readHeader();
}

// The idle deadline moves with every read and write, but the timer is only set again when it
// fires before the deadline: one timer-queue operation per idle period, not one per request.
void Connection::extendIdle() {
  idleDeadline_ = std::chrono::steady_clock::now() + env_.idleTimeout;
  if (!idleArmed_) {
    armIdle();
  }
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
