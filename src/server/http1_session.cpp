#include "server/http1_session.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/optional/optional.hpp>
#include <limits>

#include "http/header_text.hpp"
#include "server/beast_request.hpp"
#include "server/socket_checks.hpp"

namespace agent::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// See Http1Session::inlineDepth_.
constexpr unsigned kInlineDepth = 16;
// The most one read asks of the TLS stream (Beast's own step).
constexpr std::size_t kReadStep = 64 * 1024;
// How soon the hang-up watch looks again at a socket that holds unread bytes (a next request sent
// ahead): such a socket stays readable, so a wait for it would end at once, over and over.
constexpr std::chrono::milliseconds kHangUpRecheck{200};

http::Response plainAnswer(unsigned status, std::string_view text) {
  http::Response r;
  r.status = status;
  r.headers.set("Content-Type", http::kTextContentType);
  http::stampServerAndDate(r.headers);
  r.body = std::string(text);
  return r;
}

// A head read that failed in Beast's HTTP parser on something other than the stream's end: a
// malformed request, answered 400. Any other failure ends the connection without an answer.
bool headIsMalformed(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// What a request's body holds of the server's budget while it arrives and while its request runs:
// its declared length, or the whole limit for a chunked body (which may grow up to it).
std::size_t bodyHoldFor(const boost::optional<std::uint64_t>& declared, bool chunked) {
  return declared  ? static_cast<std::size_t>(*declared)
         : chunked ? static_cast<std::size_t>(http::kMaxRequestBodyLength)
                   : 0;
}

}  // namespace

Http1Session::Http1Session(const ConnectionEnv& env, TlsStream tls,
                           std::shared_ptr<ConnectionSlot> slot, std::string peer)
    : env_(env),
      slot_(std::move(slot)),
      tls_(std::move(tls)),
      peer_(std::move(peer)),
      answer_(env.budgets.answer),
      idleTimer_(tls_.get_executor()) {}

void Http1Session::enter(Phase phase) {
  phase_ = phase;
  slot_->setBusy(phase != Phase::Reading);
}

void Http1Session::start() {
  slot_->setControl(weak_from_this());
  // The context reads ahead (ServerTlsContext): what is read beyond a record stays in OpenSSL's
  // buffer, where continueHeader looks first.
  readHeader();
}

void Http1Session::stop() {
  net::post(idleTimer_.get_executor(), [self = shared_from_this()] {
    self->stopping_ = true;
    if (self->phase_ == Phase::Reading) {
      self->close();
    }
  });
}

void Http1Session::evict() {
  net::post(idleTimer_.get_executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->close();
    }
  });
}

void Http1Session::forceClose() {
  slot_->socketClosed();
  beast::error_code ec;
  tls_.next_layer().close(ec);
}

std::optional<std::chrono::steady_clock::time_point> Http1Session::idleStrangerSince() const {
  if (!writing_.load(std::memory_order_relaxed) || slot_->provedOwner()) {
    return std::nullopt;
  }
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(peerTook_.load(std::memory_order_relaxed)));
}

void Http1Session::readHeader() {
  headerParser_.emplace();
  headerParser_->header_limit(kHeaderLimit);
  // The body limit is applied once the header is known: a declared length over it is answered
  // 413 without reading the body, not refused as a malformed request. (No boost::none here: Beast
  // 1.74 compares a length with an empty limit as greater.)
  headerParser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  parser_.reset();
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
void Http1Session::continueHeader(bool readable) {
  if (inlineDepth_ >= kInlineDepth) {
    net::post(idleTimer_.get_executor(),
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
    if (!readable && SSL_has_pending(tls_.native_handle()) == 0) {
      if (buffer_.size() == 0) {
        // Until the next request begins to arrive the connection holds no read or write buffer.
        buffer_.shrink_to_fit();
        answer_.idle();
      }
      return awaitSocket(TlsWait::Readable, &Http1Session::onReadable, &Http1Session::failHeader);
    }
    auto space = buffer_.prepare(size);
    std::size_t n = 0;
    TlsWait wait = tls_.attempt(TlsStep::Read, space.data(), space.size(), ec, n);
    if (wait != TlsWait::None) {
      return awaitSocket(wait, &Http1Session::onReadable, &Http1Session::failHeader);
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
  onHeader(ec);
  --inlineDepth_;
}

// Waits until the socket is ready for the TLS stream's next try, then goes on with `next`; a wait
// that fails (the socket closed or cancelled) ends in `failed`.
void Http1Session::awaitSocket(TlsWait wait, void (Http1Session::*next)(),
                               void (Http1Session::*failed)(beast::error_code)) {
  tls_.next_layer().async_wait(
      wait == TlsWait::Readable ? tcp::socket::wait_read : tcp::socket::wait_write,
      [self = shared_from_this(), next, failed](beast::error_code ec) {
        if (ec) {
          return ((*self).*failed)(ec);
        }
        ((*self).*next)();
      });
}

void Http1Session::onReadable() { continueHeader(true); }

void Http1Session::failHeader(beast::error_code ec) { onHeader(ec); }

void Http1Session::failWrite(beast::error_code ec) { onWrite(ec, 0); }

void Http1Session::refuseMalformed() {
  head_ = false;
  keepAlive_ = false;
  write(plainAnswer(400, "Bad Request"));
}

void Http1Session::onHeader(beast::error_code ec) {
  if (ec) {
    if (headIsMalformed(ec)) {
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
  if (declared && *declared > http::kMaxRequestBodyLength) {
    // Not read at all: answered 413 by the request sink, and the connection closes since the
    // unread body still stands between this request and the next.
    http::Request request = requestFromHead(header);
    request.declaredLength = *declared;
    serve(std::move(request), true);
    return;
  }
  // The body is held in memory while it arrives and while its request runs: it must fit the
  // server's budget (a chunked body may grow up to the limit).
  std::size_t holds = bodyHoldFor(declared, headerParser_->chunked());
  bodyHold_ = ByteHold(env_.bodies, 0);
  if (holds > 0 && !bodyHold_.grow(holds)) {
    // Not read at all: the request sink refuses it (503), and the connection closes since the
    // unread body still stands between this request and the next.
    http::Request request = requestFromHead(header);
    request.bodyOverBudget = true;
    if (declared) {
      request.declaredLength = *declared;
    }
    serve(std::move(request), true);
    return;
  }
  if (headerParser_->is_done()) {
    // No body follows (the common GET): answered from the head, without another read.
    http::Request request = requestFromHead(header);
    if (declared) {
      request.declaredLength = *declared;
    }
    serve(std::move(request), !header.keep_alive());
    return;
  }
  auto expect = header[bhttp::field::expect];
  if (http::equalsIgnoringCase({expect.data(), expect.size()}, "100-continue") &&
      !headerParser_->is_done()) {
    extendIdle();
    net::async_write(tls_, net::buffer(kContinue),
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

void Http1Session::readBody() {
  parser_.emplace(std::move(*headerParser_));
  headerParser_.reset();
  parser_->body_limit(http::kMaxRequestBodyLength);
  extendIdle();
  bhttp::async_read(tls_, buffer_, *parser_,
                    beast::bind_front_handler(&Http1Session::onBody, shared_from_this()));
}

void Http1Session::onBody(beast::error_code ec, std::size_t) {
  bool tooLarge = ec == bhttp::error::body_limit;
  if (ec && !tooLarge) {
    return fail(ec, "read");
  }
  slot_->touch();
  auto& m = parser_->get();
  http::Request request = requestFromHead(m.base());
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

void Http1Session::serve(http::Request request, bool closeAfter) {
  request.peerAddress = peer_;
  head_ = request.method == "HEAD";
  keepAlive_ = !closeAfter;
  auto answered = env_.requests.submit(std::move(request), client_, gone_, [this] {
    return [self = shared_from_this()](http::Response response) mutable {
      net::post(self->idleTimer_.get_executor(), [self, response = std::move(response)]() mutable {
        self->answer(std::move(response));
      });
    };
  });
  if (answered) {
    // Nothing of it blocked: answered on this I/O thread, without the trip to the workers.
    bodyHold_.release();
    return write(std::move(*answered));
  }
  // While the work runs the connection is not idle: no time-out, but a client that hangs up
  // meanwhile has its work dropped if it has not started. (Its answer comes through this
  // thread's context: not before this is done.)
  enter(Phase::Working);
  ++workRound_;
  watchForHangUp();
}

// Waits for the socket to turn readable while the request's work is out: a peer that has hung up
// is gone (the flag the work sees, Request::gone), and the connection closes. Bytes it sent ahead
// (a pipelined request) are left unread, and while they wait the socket is looked at every
// kHangUpRecheck instead.
void Http1Session::watchForHangUp() {
  auto& socket = tls_.next_layer();
  socket.async_wait(tcp::socket::wait_read, [self = shared_from_this(),
                                             round = workRound_](beast::error_code ec) {
    if (ec || self->phase_ != Phase::Working || self->workRound_ != round) {
      return;
    }
    auto& lowest = self->tls_.next_layer();
    if (peerHungUp(lowest.native_handle())) {
      self->close();
      return;
    }
    auto timer = std::make_shared<net::steady_timer>(lowest.get_executor(), kHangUpRecheck);
    timer->async_wait([self, timer, round](beast::error_code tec) {
      if (!tec && self->phase_ == Phase::Working && self->workRound_ == round) {
        self->watchForHangUp();
      }
    });
  });
}

void Http1Session::answer(http::Response response) {
  bodyHold_.release();
  enter(Phase::Reading);
  if (gone_->load()) {
    return;  // closed while the work ran: the answer has no one to go to
  }
  beast::error_code ignored;
  tls_.next_layer().cancel(ignored);  // the hang-up watch
  write(std::move(response));
}

void Http1Session::write(http::Response response) {
  if (stopping_) {
    // The last answer of this connection: the client must not send another request on it.
    keepAlive_ = false;
  }
  enter(Phase::Writing);
  extendIdle();
  peerTook_.store((idleDeadline_ - env_.idleTimeout).time_since_epoch().count(),
                  std::memory_order_relaxed);  // now, as extendIdle read it
  writing_.store(true, std::memory_order_relaxed);
  if (!answer_.prepare(std::move(response), Http1Framing{head_, keepAlive_},
                       slot_->provedOwner())) {
    env_.table.reclaim(std::chrono::steady_clock::now());  // the answer budget is full
  }
  if (auto* message = answer_.message()) {
    bhttp::async_write(tls_, *message,
                       beast::bind_front_handler(&Http1Session::onWrite, shared_from_this()));
    return;
  }
  continueWrite();
}

// Writes what is left of the rendered answer, one TLS record per try, straight on the TLS stream.
void Http1Session::continueWrite() {
  for (;;) {
    std::string_view rest = answer_.rest();
    if (rest.empty()) {
      return onWrite({}, 0);
    }
    beast::error_code ec;
    std::size_t n = 0;
    TlsWait wait = tls_.attempt(TlsStep::Write, const_cast<char*>(rest.data()), rest.size(), ec, n);
    if (wait != TlsWait::None) {
      return awaitSocket(wait, &Http1Session::resumeWrite, &Http1Session::failWrite);
    }
    if (ec) {
      return onWrite(ec, 0);
    }
    answer_.wrote(n);
  }
}

// The socket takes more: the peer has taken some of what was written.
void Http1Session::resumeWrite() {
  peerTook_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                  std::memory_order_relaxed);
  continueWrite();
}

void Http1Session::onWrite(beast::error_code ec, std::size_t) {
  enter(Phase::Reading);
  writing_.store(false, std::memory_order_relaxed);
  answer_.finish();
  if (ec) {
    return fail(ec, "write");
  }
  slot_->touch();
  if (!keepAlive_) {
    return closeTls();
  }
  readHeader();
}

void Http1Session::armIdle() {
  idleArmed_ = true;
  idleTimer_.expires_at(idleDeadline_);
  idleTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec == net::error::operation_aborted) {
      return;  // cancelled: whoever cancelled it has set it again if need be
    }
    self->idleArmed_ = false;
    if (ec || self->gone_->load(std::memory_order_relaxed)) {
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

void Http1Session::cancelIdle() {
  if (idleArmed_) {
    idleArmed_ = false;
    idleTimer_.cancel();
  }
}

void Http1Session::closeTls() {
  // The shutdown gets its own, shorter deadline.
  cancelIdle();
  idleDeadline_ = std::chrono::steady_clock::now() + kTlsShutdownTimeout;
  armIdle();
  tls_.async_shutdown(
      [self = shared_from_this()](beast::error_code, std::size_t) { self->close(); });
}

void Http1Session::fail(beast::error_code ec, std::string_view step) {
  if (worthReporting(ec)) {
    env_.report(std::string(step) + ": " + ec.message());
  }
  close();
}

void Http1Session::close() {
  slot_->socketClosed();
  gone_->store(true, std::memory_order_release);
  phase_ = Phase::Closed;  // not published: the table no longer looks into a closed slot
  writing_.store(false, std::memory_order_relaxed);
  cancelIdle();
  beast::error_code ignored;
  tls_.next_layer().close(ignored);
}

}  // namespace agent::server
