// The HTTP/1.1 half of Connection, once the handshake chose it: each request's head and body
// are read (with 100-continue and pipelined requests already read), the request goes to the work
// lanes or is answered inline, and its answer is written, rendered straight onto the TLS stream
// or, when the rendering declines it, through Beast's serializer; then the next request.
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/optional/optional.hpp>
#include <limits>

#include "http/header_text.hpp"
#include "server/beast_request.hpp"
#include "server/connection.hpp"
#include "server/http1_response.hpp"

namespace agent::http::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// See Connection::inlineDepth_.
constexpr unsigned kInlineDepth = 16;
// The most one read asks of the TLS stream (Beast's own step).
constexpr std::size_t kReadStep = 64 * 1024;
// How soon the hang-up watch looks again at a socket that holds unread bytes (a next request sent
// ahead): such a socket stays readable, so a wait for it would end at once, over and over.
constexpr std::chrono::milliseconds kHangUpRecheck{200};

Response plainAnswer(unsigned status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", kTextContentType);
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
         : chunked ? static_cast<std::size_t>(kMaxRequestBodyLength)
                   : 0;
}

}  // namespace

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
  if (declared && *declared > kMaxRequestBodyLength) {
    // Not read at all: answered 413 by the request sink, and the connection closes since the
    // unread body still stands between this request and the next.
    Request request = requestFromHead(header);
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
  request.peerAddress = peer_;
  head_ = request.method == "HEAD";
  keepAlive_ = !closeAfter;
  const lanes::WorkPlan plan = env_.sink.plan(request);
  if (plan.kind == lanes::WorkKind::Inline) {
    // Nothing here blocks: answered on this I/O thread, without the trip to the workers.
    bodyHold_.release();
    return write(env_.sink.handle(std::move(request)));
  }
  // While the work runs the connection is not idle: no time-out, but a client that hangs up
  // meanwhile has its work dropped if it has not started.
  enter(Phase::Working);
  ++workRound_;
  watchForHangUp();
  auto hold = std::make_shared<ByteHold>(std::move(bodyHold_));
  env_.lanes.submit(std::move(request), plan, client_, gone_,
                    [self = shared_from_this(), hold](Response response) mutable {
                      net::post(self->lowest().get_executor(),
                                [self, hold, response = std::move(response)]() mutable {
                                  hold->release();
                                  self->answer(std::move(response));
                                });
                    });
}

// Waits for the socket to turn readable while the request's work is out: a peer that has hung up
// is gone (the flag the work sees, Request::gone), and the connection closes. Bytes it sent ahead
// (a pipelined request) are left unread, and while they wait the socket is looked at every
// kHangUpRecheck instead.
void Connection::watchForHangUp() {
  lowest().async_wait(tcp::socket::wait_read, [self = shared_from_this(),
                                               round = workRound_](beast::error_code ec) {
    if (ec || self->phase_ != Phase::Working || self->workRound_ != round) {
      return;
    }
    if (peerHungUp(self->lowest().native_handle())) {
      self->close();
      return;
    }
    auto timer = std::make_shared<net::steady_timer>(self->lowest().get_executor(), kHangUpRecheck);
    timer->async_wait([self, timer, round](beast::error_code tec) {
      if (!tec && self->phase_ == Phase::Working && self->workRound_ == round) {
        self->watchForHangUp();
      }
    });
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

}  // namespace agent::http::server
