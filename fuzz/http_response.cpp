// The HTTPS client's response reader and URL parser. Any bytes from a server read to one answer
// or to a failure, never past the body limit, and the same whole answer comes out however the
// bytes are split across reads. Any URL is refused or gives a request target and Host value that
// cannot break the request's framing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/check.hpp"
#include "outbound/http_response_reader.hpp"
#include "outbound/https_client.hpp"

using namespace agent::outbound;

namespace {

constexpr std::uint64_t kLimit = 4096;

void checkReader(std::string_view bytes, std::size_t piece, bool endOfStream) {
  ReadResponse whole = readHttpResponse(bytes, kLimit, bytes.size() + 1, endOfStream);
  ReadResponse split = readHttpResponse(bytes, kLimit, piece, endOfStream);
  for (const ReadResponse* r : {&whole, &split}) {
    FUZZ_CHECK(!(r->done && r->failure));
    FUZZ_CHECK(!r->reusable || r->done);
    FUZZ_CHECK(r->body.size() <= kLimit);
    FUZZ_CHECK(r->body.empty() || r->status);
    if (r->done) {
      FUZZ_CHECK(r->status && *r->status >= 200 && *r->status <= 999);
    }
    if (endOfStream) {
      FUZZ_CHECK(r->done || r->failure);
    }
  }
  if (whole.done && split.done) {
    FUZZ_CHECK(whole.status == split.status);
    FUZZ_CHECK(whole.body == split.body);
  }
}

void checkUrl(std::string_view text) {
  HttpsUrl url;
  try {
    url = parseHttpsUrl(text);
  } catch (const InvalidUrlError&) {
    return;
  }
  FUZZ_CHECK(!url.host.empty());
  FUZZ_CHECK(url.port != 0);
  FUZZ_CHECK(!url.target.empty() && url.target.front() == '/');
  for (std::string_view s : {std::string_view(url.target), std::string_view(url.hostHeader)}) {
    for (char c : s) {
      auto u = static_cast<unsigned char>(c);
      FUZZ_CHECK(u > 0x20 && u < 0x7F);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte picks the read size and whether the stream ends after the bytes.
  const std::size_t piece = 1 + (data[0] & 0x3F);
  const bool endOfStream = (data[0] & 0x40) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  checkReader(bytes, piece, endOfStream);
  checkUrl(bytes);
  return 0;
}
