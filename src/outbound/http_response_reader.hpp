#pragma once
// Reads one HTTP/1.1 response out of the bytes a server sends, with no I/O of its own: the client
// feeds it what each read brings, it reports the head once it is complete and hands the body on
// as it is decoded (Content-Length, chunked, or up to the end of the stream).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace agent::outbound {

// The head of an answer (status line and header fields) may take this many bytes; a registry's
// heads are a few hundred bytes, and this also bounds a chunk-size line with its extensions.
inline constexpr std::size_t kMaxResponseHeadBytes = 16 * 1024;
// Interim (1xx) answers skipped before the final one.
inline constexpr int kMaxInterimResponses = 4;

struct ResponseEvents {
  // Called once, when the final answer's head is complete, before any body byte.
  std::function<void(int status)> head;
  // Called with each run of body bytes as it is decoded.
  std::function<void(std::string_view bytes)> body;
};

// The stream reader. Exceptions thrown by the event callbacks pass through feed() and finish();
// the reader must not be used after one.
class HttpResponseReader {
 public:
  // `bodyLimit`: the largest body accepted (a larger declared length or a longer body fails the
  // answer); nothing for no limit.
  explicit HttpResponseReader(std::optional<std::uint64_t> bodyLimit);
  ~HttpResponseReader();
  HttpResponseReader(const HttpResponseReader&) = delete;
  HttpResponseReader& operator=(const HttpResponseReader&) = delete;

  // Takes the next bytes of the stream. Bytes after the end of the answer are ignored.
  void feed(std::string_view bytes, const ResponseEvents& events);
  // The server ended the stream: completes an answer whose body runs to the end, fails any other
  // unfinished one.
  void finish(const ResponseEvents& events);

  bool done() const { return done_; }
  // Whether the connection may carry another request: the answer is complete, framed by its
  // length or chunks, the server did not ask to close, and nothing followed it.
  bool reusable() const { return done_ && reusable_; }
  // Why the bytes are not a well-formed answer within the bounds; once set, feed() does nothing.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  struct Parser;
  void fail(std::string reason);
  void startParser();
  void afterElement(const ResponseEvents& events);

  std::optional<std::uint64_t> bodyLimit_;
  std::unique_ptr<Parser> parser_;
  std::string pending_;  // bytes the parser has not taken yet (an incomplete head or chunk line)
  int interim_ = 0;
  bool headReported_ = false;
  bool done_ = false;
  bool reusable_ = false;
  std::optional<std::string> failure_;
};

// A whole answer read from `bytes`, fed in pieces of `pieceSize` bytes (at least 1), followed by
// the end of the stream when `endOfStream` is set.
struct ReadResponse {
  std::optional<int> status;
  std::string body;
  bool done = false;
  bool reusable = false;
  std::optional<std::string> failure;
};
ReadResponse readHttpResponse(std::string_view bytes, std::optional<std::uint64_t> bodyLimit,
                              std::size_t pieceSize, bool endOfStream);

}  // namespace agent::outbound
