// The plain answer renderer must give the bytes the general message serializer gives for the same
// answer, and leave to it every answer whose form it does not cover.
#include <gtest/gtest.h>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "server/http1_response.hpp"

namespace agent::server {
namespace {

namespace bhttp = boost::beast::http;

// The same answer through Beast's message and serializer, its fields (with "Server" and "Date")
// as they are.
std::string serialized(const http::Response& response, const Http1Framing& framing) {
  // The expected bytes come from here, so fields go in the order the response holds them; a
  // different order would fail the comparison though the answer means the same.
  bhttp::response<bhttp::string_body> res;
  res.version(11);
  res.result(response.status);
  std::optional<std::string> headLength;
  for (const auto& [name, value] : response.headers.fields()) {
    // Held back because the length is worked out below. Only a HEAD answer uses the given value:
    // "1234" with an empty body is sent as 1234, while the "0" given with a 204 is dropped.
    if (boost::beast::iequals(name, "Content-Length")) {
      headLength = value;
      continue;
    }
    // Insert keeps a repeated name as a second field, where set would replace the first.
    res.insert(name, value);
  }
  // At version 11, true adds no Connection field and false adds "Connection: close". It runs after
  // the copy, so that field follows "Date".
  res.keep_alive(framing.keepAlive);
  if (framing.head) {
    res.set(bhttp::field::content_length,
            headLength.value_or(std::to_string(response.body.size())));
  } else if (!http::statusHasNoBody(response.status)) {
    // A 204 or 304 skips this branch too and gets neither a body nor a Content-Length.
    res.body() = response.body;
    res.content_length(res.body().size());
  }
  std::ostringstream out;
  out << res;
  return out.str();
}

constexpr std::string_view kDate = "Sat, 26 Dec 2026 14:00:00 GMT";

// An answer as it reaches the transport: its own fields, then "Server" and "Date".
http::Response answer(unsigned status, std::vector<std::pair<std::string, std::string>> fields,
                      std::string body) {
  http::Response r;
  r.status = status;
  for (const auto& [name, value] : fields) {
    // Add, not set, so that a name listed twice reaches the renderer twice.
    r.headers.add(name, value);
  }
  r.headers.set("Server", http::kServerName);
  r.headers.set("Date", kDate);
  r.body = std::move(body);
  return r;
}

TEST(Http1Response, RendersWhatTheSerializerWrites) {
  struct Case {
    http::Response response;
    bool head;
    bool keepAlive;
  };
  // One byte over the limit, the smallest body the renderer may leave out of its output.
  const std::string large(kInlineBodyLimit + 1, 'x');
  const std::vector<Case> cases = {
      {answer(200, {{"Content-Type", "application/json"}}, R"({"version":"0.0.0"})"), false, true},
      {answer(200, {{"content-type", "text/plain"}, {"Set-Cookie", "_SESSION=a; Path=/"}}, "ok"),
       false, false},
      {answer(404, {}, ""), false, true},
      {answer(401, {{"WWW-Authenticate", "Bearer"}}, "no"), false, true},
      {answer(204, {{"Content-Length", "0"}}, ""), false, true},
      {answer(304, {{"ETag", "\"1\""}}, ""), false, false},
      {answer(200, {{"Content-Length", "1234"}, {"Content-Type", "text/plain"}}, ""), true, true},
      {answer(200, {{"Content-Type", "text/plain"}}, ""), true, false},
      {answer(299, {{"X-Odd", ""}}, "odd status"), false, true},
      {answer(503, {{"Retry-After", "1"}}, "Service Unavailable"), false, false},
      {answer(200, {{"Content-Type", "application/octet-stream"}}, large), false, true},
  };
  for (const auto& c : cases) {
    Http1Framing framing{c.head, c.keepAlive};
    // The renderer must replace what the buffer holds; appending would leave this text in front of
    // the status line.
    std::string out = "left over from the last answer";
    bool bodyInline = false;
    ASSERT_TRUE(renderHttp1Response(out, c.response, framing, bodyInline)) << c.response.status;
    std::string whole = out;
    // When the body is not inline, out holds the head alone and the body has to be sent after it.
    // That is allowed only above the limit, so empty and HEAD answers must report it inline.
    if (!bodyInline) {
      EXPECT_GT(c.response.body.size(), kInlineBodyLimit);
      whole += c.response.body;
    }
    EXPECT_EQ(whole, serialized(c.response, framing)) << c.response.status;
  }
}

TEST(Http1Response, LeavesOtherFormsToTheSerializer) {
  // In turn: a name repeated in another case, a Connection field of the answer's own, statuses
  // that are not three digits, and a 70000-byte value.
  const std::vector<http::Response> cases = {
      answer(200, {{"Set-Cookie", "a=1"}, {"Content-Type", "text/plain"}, {"set-cookie", "b=2"}},
             ""),
      answer(200, {{"Connection", "upgrade"}}, ""),
      answer(1000, {}, ""),
      answer(42, {}, ""),
      answer(200, {{"X-Long", std::string(70000, 'v')}}, ""),
  };
  for (const auto& response : cases) {
    std::string out;
    bool bodyInline = false;
    // Only the result is checked, so nothing is promised about out after a false.
    EXPECT_FALSE(renderHttp1Response(out, response, Http1Framing{false, true}, bodyInline))
        << response.status;
  }
}

}  // namespace
}  // namespace agent::server
