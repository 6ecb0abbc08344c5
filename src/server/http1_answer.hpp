#pragma once
// The answer an HTTP/1.1 session is writing: rendered into a buffer the session keeps between
// answers (http1_response.hpp) or, for an answer outside the plain form, a message for Beast's
// serializer; and its bytes not yet taken by the peer, counted against the server's answer budget
// (the one HTTP/2's answers count against), so that peers that never read hold a bounded amount.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "server/byte_budgets.hpp"
#include "server/http1_response.hpp"

namespace agent::server {

// The rendered answer's buffer: room for a typical head and small body from the start, kept for
// the next answer unless one made it larger than kIdleWriteBuffer.
inline constexpr std::size_t kWriteBufferStart = 512;
inline constexpr std::size_t kIdleWriteBuffer = 8 * 1024;

class Http1Answer {
 public:
  using Message = boost::beast::http::response<boost::beast::http::string_body>;

  // `budget`: the server's answer budget (kMaxHeldAnswerBytes); null: none.
  explicit Http1Answer(std::shared_ptr<ByteBudget> budget);

  // Makes `response` the answer to write. Its bytes count against the budget (holdAnswerBytes:
  // `owner` when the connection has proved an owner key). False when they do not fit: the answer
  // is then a 503 without its body (refuseAnswerBody), whose head counts whatever the budget
  // holds.
  bool prepare(http::Response response, const Http1Framing& framing, bool owner);
  // The answer as a message for Beast's serializer when the rendering declined it; null otherwise.
  Message* message() { return message_ ? &*message_ : nullptr; }
  // What is left to write of the rendered answer; empty once it is all written.
  std::string_view rest() const {
    return written_ < out_.size() ? std::string_view(out_).substr(written_)
                                  : std::string_view(body_).substr(written_ - out_.size());
  }
  // `n` more bytes of rest() are written: the peer has them, and the budget no longer counts them
  // (the last ones: once finish() is called).
  void wrote(std::size_t n);
  // The answer is over (written, or its write failed): what it held goes back. The head's buffer
  // is kept unless the answer made it larger than kIdleWriteBuffer.
  void finish();
  // The session waits for its next request: no buffer is kept.
  void idle() { std::string().swap(out_); }

  // Bytes of the budget held for the answer being written.
  std::size_t held() const { return hold_.bytes(); }

 private:
  std::shared_ptr<ByteBudget> budget_;  // kept alive for the hold, which may outlive the server
  ByteHold hold_;
  std::string out_;          // the rendered head (and small body)
  std::string body_;         // a body written after the head
  std::size_t written_ = 0;  // of out_, then of body_
  std::optional<Message> message_;
};

}  // namespace agent::server
