/*
 * Reads one HTTP response from bytes that arrive in pieces of any size, on top of Beast's parser.
 * feed() joins new bytes to those the parser has not consumed, and after a parser step
 * afterElement() reports the status, passes on decoded body bytes and swaps in a new parser after
 * an interim answer. finish() tells the parser that the stream has ended, which completes a body
 * delimited by the close of the connection. Once done_ or failure_ is set, both calls do nothing.
 * readHttpResponse() drives the same path over bytes already in memory.
 */
#include "outbound/http_response_reader.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace agent::outbound {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// A body that collects what one put() of the parser decodes; the reader hands it on and empties
// it after every step, so it never holds more than the bytes of one feed.
struct StepBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace

struct HttpResponseReader::Parser {
  http::response_parser<StepBody> p;
};

HttpResponseReader::HttpResponseReader(std::optional<std::uint64_t> bodyLimit)
    : bodyLimit_(bodyLimit) {
  startParser();
}

// Defaulted here, where Parser is complete, because destroying parser_ needs the full type.
HttpResponseReader::~HttpResponseReader() = default;

// A Beast parser reads a single message, so each interim answer needs a new one, and the limits
// must be set again on it.
void HttpResponseReader::startParser() {
  parser_ = std::make_unique<Parser>();
  parser_->p.header_limit(static_cast<std::uint32_t>(kMaxResponseHeadBytes));
  // Boost 1.74 refuses every declared length when the limit is "none", so no limit is the
  // largest value instead.
  parser_->p.body_limit(bodyLimit_.value_or(std::numeric_limits<std::uint64_t>::max()));
}

void HttpResponseReader::fail(std::string reason) {
  // The first reason stays; a later failure does not overwrite it.
  if (!failure_) {
    failure_ = std::move(reason);
  }
}

namespace {

std::string reasonOf(const beast::error_code& ec, std::optional<std::uint64_t> bodyLimit) {
  if (ec == http::error::header_limit) {
    return "the answer's head is larger than " + std::to_string(kMaxResponseHeadBytes) + " bytes";
  }
  if (ec == http::error::body_limit) {
    return "the answer's body is larger than " + std::to_string(bodyLimit.value_or(0)) + " bytes";
  }
  if (ec == http::error::partial_message) {
    return "the connection ended before the answer was complete";
  }
  return "malformed answer: " + ec.message();
}

}  // namespace

// After each step of the parser: the head is reported once, decoded body bytes are handed on,
// and a complete interim answer makes way for the next one.
void HttpResponseReader::afterElement(const ResponseEvents& events) {
  auto& p = parser_->p;
  if (!p.is_header_done()) {
    return;
  }
  int status = p.get().result_int();
  if (status < 100) {
    fail("malformed answer: status " + std::to_string(status));
    return;
  }
  bool interim = status >= 100 && status <= 199;
  if (interim) {
    if (status == 101) {
      fail("the server switched protocols");
      return;
    }
    if (p.is_done()) {
      // Counts before comparing, so exactly kMaxInterimResponses interim answers are accepted and
      // the next one fails.
      if (++interim_ > kMaxInterimResponses) {
        fail("more than " + std::to_string(kMaxInterimResponses) + " interim answers");
        return;
      }
      // Destroys the parser that `p` refers to, so `p` must not be used after this call.
      startParser();
    }
    return;
  }
  if (!headReported_) {
    headReported_ = true;
    if (events.head) {
      events.head(status);
    }
  }
  std::string& body = p.get().body();
  if (!body.empty()) {
    // The swap empties the parser's body before the callback runs, so the next step starts with an
    // empty one and no bytes are delivered twice.
    std::string run;
    run.swap(body);
    if (events.body) {
      events.body(run);
    }
  }
  if (p.is_done()) {
    done_ = true;
    reusable_ = p.keep_alive();
  }
}

void HttpResponseReader::feed(std::string_view bytes, const ResponseEvents& events) {
  if (done_ || failure_) {
    return;
  }
  // Beast expects unconsumed bytes to be presented again together with those that follow, so the
  // remainder of earlier feeds stays at the front.
  pending_.append(bytes);
  std::size_t used = 0;
  while (!done_ && !failure_ && used < pending_.size()) {
    beast::error_code ec;
    std::size_t n = parser_->p.put(
        boost::asio::const_buffer(pending_.data() + used, pending_.size() - used), ec);
    used += n;
    // Not a failure: the parser waits for more input. What it consumed in this step may still have
    // completed something, so afterElement() runs before the loop ends.
    if (ec == http::error::need_more) {
      afterElement(events);
      break;
    }
    if (ec) {
      fail(reasonOf(ec, bodyLimit_));
      break;
    }
    afterElement(events);
    // Without progress the next round would offer the same bytes again and never end.
    if (n == 0) {
      break;
    }
  }
  pending_.erase(0, used);
  if (done_ && !pending_.empty()) {
    reusable_ = false;  // bytes after the answer: the stream is out of step
  }
  if (!done_ && !failure_ && pending_.size() > kMaxResponseHeadBytes) {
    fail("a line of the answer's framing is longer than " + std::to_string(kMaxResponseHeadBytes) +
         " bytes");
  }
}

void HttpResponseReader::finish(const ResponseEvents& events) {
  if (done_ || failure_) {
    return;
  }
  // After an interim answer the parser is new and has seen nothing, although the server did
  // answer; interim_ tells that case from a connection that closed in silence.
  if (!parser_->p.got_some()) {
    fail(interim_ == 0 && !headReported_ ? "the connection ended without an answer"
                                         : "the connection ended before the answer was complete");
    return;
  }
  beast::error_code ec;
  parser_->p.put_eof(ec);
  if (ec) {
    fail(reasonOf(ec, bodyLimit_));
    return;
  }
  afterElement(events);
  // Overrides what afterElement() took from keep_alive(): the stream has ended, so no further
  // answer can come over it.
  reusable_ = false;
  if (!done_) {
    fail("the connection ended before the answer was complete");
  }
}

ReadResponse readHttpResponse(std::string_view bytes, std::optional<std::uint64_t> bodyLimit,
                              std::size_t pieceSize, bool endOfStream) {
  ReadResponse out;
  HttpResponseReader reader(bodyLimit);
  ResponseEvents events{[&](int status) { out.status = status; },
                        [&](std::string_view run) { out.body.append(run); }};
  // A piece size of zero would never shorten `bytes`, so it becomes 1. With size 4, ten bytes are
  // fed as 4, 4 and 2, unless the reader finishes or fails earlier.
  pieceSize = std::max<std::size_t>(pieceSize, 1);
  while (!bytes.empty() && !reader.done() && !reader.failure()) {
    std::size_t n = std::min(pieceSize, bytes.size());
    reader.feed(bytes.substr(0, n), events);
    bytes.remove_prefix(n);
  }
  if (endOfStream) {
    reader.finish(events);
  }
  out.done = reader.done();
  out.reusable = reader.reusable();
  out.failure = reader.failure();
  return out;
}

}  // namespace agent::outbound
