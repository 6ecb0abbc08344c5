#include "server/http1_answer.hpp"

#include <boost/beast/core/string.hpp>
#include <utility>

#include "http/header_text.hpp"

namespace agent::server {

namespace bhttp = boost::beast::http;

namespace {

// The body bytes `response` sends.
std::size_t body(const http::Response& response, const Http1Framing& framing) {
  return framing.head || http::statusHasNoBody(response.status) ? 0 : response.body.size();
}

}  // namespace

Http1Answer::Http1Answer(std::shared_ptr<ByteBudget> budget) : budget_(std::move(budget)) {
  if (budget_) {
    hold_ = ByteHold(*budget_, 0);
  }
}

bool Http1Answer::prepare(http::Response response, const Http1Framing& framing, bool owner) {
  written_ = 0;
  message_.reset();
  out_.reserve(kWriteBufferStart);
  bool bodyInline = false;
  if (renderHttp1Response(out_, response, framing, bodyInline)) {
    // Head and body in one buffer; a body too large to copy follows as a second one.
    if (holdAnswerBytes(hold_, out_.size() + (bodyInline ? 0 : body(response, framing)), owner)) {
      if (!bodyInline) {
        body_ = std::move(response.body);
      }
      return true;
    }
    // Its head is held whatever the budget, as an HTTP/2 stream's state is.
    refuseAnswerBody(response);
    renderHttp1Response(out_, response, framing, bodyInline);
    hold_.growOver(out_.size());
    return false;
  }
  // Beast's serializer holds the body: that is what counts.
  const bool fits = holdAnswerBytes(hold_, body(response, framing), owner);
  if (!fits) {
    refuseAnswerBody(response);
  }
  auto& res = message_.emplace();
  res.version(11);
  res.result(static_cast<unsigned>(response.status));
  std::optional<std::string> headLength;
  for (const auto& [name, value] : response.headers.fields()) {
    if (http::equalsIgnoringCase(name, "Content-Length")) {
      headLength = value;
      continue;
    }
    res.insert(name, value);
  }
  res.keep_alive(framing.keepAlive);
  if (framing.head) {
    res.set(bhttp::field::content_length,
            headLength.value_or(std::to_string(response.body.size())));
  } else if (!http::statusHasNoBody(response.status)) {
    res.body() = std::move(response.body);
    res.content_length(res.body().size());
  }
  return fits;
}

void Http1Answer::wrote(std::size_t n) {
  written_ += n;
  if (!rest().empty()) {
    hold_.shrink(n);  // the peer is slow: what it took no longer counts (the end: finish())
  }
}

void Http1Answer::finish() {
  hold_.release();
  message_.reset();
  // Swapped out, not assigned: a std::string assigned an empty one keeps its memory.
  std::string().swap(body_);
  if (out_.capacity() > kIdleWriteBuffer) {
    std::string().swap(out_);
  }
}

}  // namespace agent::server
