/*
 * Turns the bytes of one HTTP/2 connection into requests and answers back into bytes, with nghttp2
 * doing the protocol. receive() feeds nghttp2, whose callbacks fill a Stream per request and queue
 * the complete or refused ones; once nghttp2 has returned, handOut() passes them to the request
 * callback. respond() and goAway() only queue frames, which leave when the caller takes them with
 * takeOutput(). There is no lock here, so calls on one connection must not overlap; a request's
 * `gone` flag is atomic because its handler may read it elsewhere. After a fatal nghttp2 error
 * broken_ stays set, and the connection neither reads nor writes again.
 */
#include "http/h2/connection.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request_path.hpp"

namespace agent::http::h2 {

namespace {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char above
    // 127 can be.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Accepts only a whole decimal number: "12" gives 12, while "12a", "-1", an empty text or a value
// past 64 bits gives nothing, and the request then counts as having no declared length.
std::optional<std::uint64_t> parseLength(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

bool statusHasNoBody(unsigned status) { return status < 200 || status == 204 || status == 304; }

}  // namespace

// HTTP/2 treats a message with such fields as malformed, so respond() leaves them out of answers
// written with HTTP/1 in mind.
bool isConnectionSpecificHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te"};
  const std::string lower = lowerCase(name);
  return std::find(kNames.begin(), kNames.end(), lower) != kNames.end();
}

// One request and its answer, kept from the HEADERS frame until onStreamClose. `gone` and `hold`
// are shared pointers because they travel with the request and may outlive this entry;
// takeRequest() moves `hold` out, so it must not be used after that.
struct Connection::Stream {
  std::string method;
  std::string path;
  std::optional<std::string> authority;
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::string> cookie;  // HTTP/2 may split it into several fields
  std::optional<std::uint64_t> declaredLength;
  std::size_t headerBytes = 0;
  std::string body;
  // Counts the bytes that arrived, including a chunk that is then refused; body.size() counts only
  // those kept.
  std::size_t bodySeen = 0;
  bool tooLarge = false;
  // Set once, when the request is queued or refused. From then on its frames are ignored and
  // bodyBytes_ no longer includes its body.
  bool dispatched = false;
  bool overBudget = false;  // answered 503: the body did not fit the budget
  std::shared_ptr<BodyHold> hold = std::make_shared<BodyHold>();
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  // The answer being sent.
  std::string responseBody;
  std::size_t sent = 0;
};

// The nghttp2 callbacks; user_data is the Connection.
struct Connection::Callbacks {
  static Connection& self(void* user) { return *static_cast<Connection*>(user); }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Trailers arrive as HEADERS of another category and must not replace the stream already being
    // filled.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto s = std::make_unique<Stream>();
      if (BodyBudget* budget = self(user).options_.bodyBudget) {
        *s->hold = BodyHold(*budget, 0);
      }
      self(user).streams_[frame->hd.stream_id] = std::move(s);
    }
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* namePtr,
                      size_t nameLen, const uint8_t* valuePtr, size_t valueLen, uint8_t,
                      void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;  // trailers carry nothing the agent reads
    }
    Connection& c = self(user);
    Stream* s = c.stream(frame->hd.stream_id);
    if (s == nullptr) {
      return 0;
    }
    // Counted before the field is stored, pseudo-headers included: ":path" with "/a" adds 7.
    // Cookie pieces count one by one.
    s->headerBytes += nameLen + valueLen;
    if (s->headerBytes > c.options_.maxHeaderBytes) {
      // Resets this stream only; the rest of the connection goes on.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    // nghttp2 has checked the field: lower-case name, no connection-specific field, pseudo-header
    // fields first and valid.
    std::string_view name(reinterpret_cast<const char*>(namePtr), nameLen);
    std::string_view value(reinterpret_cast<const char*>(valuePtr), valueLen);
    if (name == ":method") {
      s->method = value;
    } else if (name == ":path") {
      s->path = value;
    } else if (name == ":authority") {
      s->authority = std::string(value);
    } else if (!name.empty() && name.front() == ':') {
      // :scheme (and :protocol) are not part of the agent's request.
    } else if (name == "cookie") {
      // The pieces "a=1" and "b=2" become "a=1; b=2", the single field that HTTP/1 would have
      // carried.
      s->cookie = s->cookie ? *s->cookie + "; " + std::string(value) : std::string(value);
    } else {
      if (name == "content-length") {
        s->declaredLength = parseLength(value);
      }
      s->fields.emplace_back(std::string(name), std::string(value));
    }
    return 0;
  }

  // Runs after a whole frame has been taken in, so the fields, or the chunks of this DATA frame,
  // are already stored. END_STREAM may come on the first HEADERS (no body), on DATA or on
  // trailers.
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Connection& c = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
      return 0;
    }
    Stream* s = c.stream(frame->hd.stream_id);
    if (s == nullptr || s->dispatched) {
      return 0;
    }
    // With a limit of 1000, a declared 1001 is dispatched at once, while 1000 waits for the end of
    // the stream.
    if (frame->hd.type == NGHTTP2_HEADERS && s->declaredLength &&
        *s->declaredLength > c.options_.maxBodyBytes) {
      // Refused on the declared length: the body is not waited for.
      s->tooLarge = true;
      c.dispatch(frame->hd.stream_id, *s);
    } else if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      c.dispatch(frame->hd.stream_id, *s);
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session*, uint8_t, int32_t streamId, const uint8_t* data,
                         size_t len, void* user) {
    Connection& c = self(user);
    Stream* s = c.stream(streamId);
    if (s == nullptr || s->dispatched) {
      return 0;  // the rest of a refused upload; flow control still credits it
    }
    s->bodySeen += len;
    if (s->bodySeen > c.options_.maxBodyBytes) {
      s->tooLarge = true;
      // Must come before dispatch(): emptying the body lowers bodyBytes_ here, so dispatch() then
      // subtracts 0 and nothing is taken off twice.
      c.dropBody(*s);
      c.dispatch(streamId, *s);
      return 0;
    }
    // The order matters: the hold grows only once the connection's own limit has passed, so a
    // chunk refused by that limit never charges the shared budget.
    const bool fits = c.bodyBytes_ + len <= c.options_.maxConnectionBodyBytes &&
                      (c.options_.bodyBudget == nullptr || s->hold->grow(len));
    if (!fits) {
      s->overBudget = true;
      c.dropBody(*s);
      c.dispatch(streamId, *s);
      return 0;
    }
    // bodyBytes_ is the sum of the bodies of streams not yet dispatched; dispatch(), dropBody()
    // and onStreamClose() each take their share off again.
    c.bodyBytes_ += len;
    s->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t streamId, uint32_t, void* user) {
    Connection& c = self(user);
    if (Stream* s = c.stream(streamId)) {
      // Set before the erase below, because the handler may still hold this flag and learns from
      // it that nobody waits for the answer.
      s->gone->store(true, std::memory_order_release);
      if (!s->dispatched) {
        c.bodyBytes_ -= s->body.size();
      }
    }
    c.streams_.erase(streamId);
    return 0;
  }

  // nghttp2 calls this when flow control allows more data. A body of 40000 bytes read 16384 at a
  // time leaves as 16384, 16384 and 7232, the last with the end flag. The memory is given back
  // then, since nghttp2 asks for nothing after that flag.
  static ssize_t readBody(nghttp2_session*, int32_t streamId, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    Stream* s = self(user).stream(streamId);
    if (s == nullptr) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    const std::size_t n = std::min(length, s->responseBody.size() - s->sent);
    std::memcpy(buf, s->responseBody.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->responseBody.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      s->responseBody.clear();
      s->responseBody.shrink_to_fit();
    }
    return static_cast<ssize_t>(n);
  }
};

Connection::Connection(ConnectionOptions options, RequestCallback onRequest)
    : options_(options), onRequest_(std::move(onRequest)) {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) {
    throw std::bad_alloc();
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::onStreamClose);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(cbs);
    throw std::bad_alloc();
  }
  nghttp2_option_set_stream_reset_rate_limit(option, kResetBurst, kResetsPerSecond);
  // `this` becomes the callbacks' user data, so the Connection must stay at one address. nghttp2
  // copies the callbacks and the option, which is why both are freed before the result is checked.
  const int rv = nghttp2_session_server_new2(&session_, cbs, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    throw std::bad_alloc();
  }
  const std::array<nghttp2_settings_entry, 1> settings = {
      {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.maxConcurrentStreams}}};
  // Only queued: the settings leave with the first takeOutput(), which the owner should call
  // without waiting for input.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
}

Connection::~Connection() {
  // Deleting the session does not run onStreamClose, so handlers still at work are told here.
  abandon();
  nghttp2_session_del(session_);
}

void Connection::abandon() {
  for (auto& [id, s] : streams_) {
    s->gone->store(true, std::memory_order_release);
  }
}

void Connection::dropBody(Stream& s) {
  bodyBytes_ -= s.body.size();
  s.body.clear();
  s.body.shrink_to_fit();
  s.hold->release();
}

Connection::Stream* Connection::stream(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// Runs inside nghttp2's receive call, where the session must not be re-entered, so it only notes
// the id and leaves the callback to handOut().
void Connection::dispatch(std::int32_t id, Stream& s) {
  s.dispatched = true;
  bodyBytes_ -= s.body.size();
  ready_.emplace_back(id, s.overBudget);
}

void Connection::handOut() {
  // The queue is emptied first, so the loop does not depend on ready_ while callbacks run. Ids are
  // looked up afresh because a stream may have closed since it was queued.
  auto ready = std::move(ready_);
  ready_.clear();
  for (auto [id, refused] : ready) {
    Stream* s = stream(id);
    if (s == nullptr) {
      continue;  // reset in the same read
    }
    // Raised for a refused request as well, because respond() lowers it for every answer.
    ++pending_;
    if (refused) {
      respond(id, serviceUnavailable());
      continue;
    }
    onRequest_(takeRequest(id, *s));
  }
}

StreamRequest Connection::takeRequest(std::int32_t id, Stream& s) {
  Request r;
  // Copied, not moved: respond() reads the stream's method later to recognise HEAD.
  r.method = s.method;
  r.target = s.path;
  splitRequestTarget(r);
  if (s.authority) {
    r.headers.add("host", *s.authority);
  }
  for (auto& [name, value] : s.fields) {
    // :authority stands for Host; a Host field as well is kept only when there is no :authority.
    if (!(s.authority && name == "host")) {
      r.headers.add(name, value);
    }
  }
  if (s.cookie) {
    r.headers.add("cookie", *s.cookie);
  }
  r.body = std::move(s.body);
  r.secure = true;
  r.declaredLength = s.declaredLength;
  // Marks only bodies found too large while arriving; when a length was declared, the reader of
  // the request can tell from declaredLength.
  r.bodyTooLarge = s.tooLarge && !s.declaredLength;
  r.httpVersion = "HTTP/2.0";
  return StreamRequest{id, std::move(r), s.gone, std::move(s.hold)};
}

bool Connection::receive(std::span<const char> bytes) {
  if (broken_) {
    return false;
  }
  const ssize_t rv = nghttp2_session_mem_recv(
      session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (rv < 0) {
    broken_ = true;
    // Requests completed earlier in the same read are dropped too, since no answer could be sent
    // any more.
    ready_.clear();
    return false;
  }
  handOut();
  return !broken_;
}

// `limit` is checked between chunks, so the result can pass it by part of one: with a limit of 100
// and chunks of 60 it returns 120. Each chunk is copied at once because nghttp2's pointer holds
// only until the next call.
std::string Connection::takeOutput(std::size_t limit) {
  std::string out;
  while (!broken_ && out.size() < limit) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      broken_ = true;
      break;
    }
    if (n == 0) {
      break;
    }
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return out;
}

void Connection::respond(std::int32_t streamId, Response response) {
  // Lowered before the stream is looked up, so a request whose peer has reset it still stops
  // counting as pending. Each request handed out therefore needs one respond().
  if (pending_ > 0) {
    --pending_;
  }
  Stream* s = stream(streamId);
  if (s == nullptr || broken_) {
    return;  // reset by the peer while the request ran
  }
  const bool head = s->method == "HEAD";
  const bool noBody = head || statusHasNoBody(response.status);

  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(response.status));
  bool hasLength = false;
  for (const auto& [name, value] : response.headers.fields()) {
    if (isConnectionSpecificHeader(name)) {
      continue;
    }
    std::string lower = lowerCase(name);
    hasLength = hasLength || lower == "content-length";
    fields.emplace_back(std::move(lower), value);
  }
  // HEAD keeps the length of the GET answer when the answer still holds that body.
  if (!hasLength && !statusHasNoBody(response.status) && !(head && response.body.empty())) {
    fields.emplace_back("content-length", std::to_string(response.body.size()));
  }
  // Built only when `fields` is complete: the entries point into its strings, which a growing
  // vector would move.
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [name, value] : fields) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(name.data()),
                             reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                             NGHTTP2_NV_FLAG_NONE});
  }

  nghttp2_data_provider provider{};
  provider.read_callback = &Callbacks::readBody;
  const bool withBody = !noBody && !response.body.empty();
  if (withBody) {
    // Moved into the stream because readBody() runs during later takeOutput() calls, when
    // `response` no longer exists. The length above had to be taken first.
    s->responseBody = std::move(response.body);
    s->sent = 0;
  }
  // nghttp2 copies the header fields; the body is read from the stream as flow control allows.
  const int rv = nghttp2_submit_response(session_, streamId, nva.data(), nva.size(),
                                         withBody ? &provider : nullptr);
  if (rv != 0) {
    // Resets the stream so that the peer does not wait for an answer that could not be queued.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamId, NGHTTP2_INTERNAL_ERROR);
  }
}

void Connection::goAway() {
  if (broken_) {
    return;
  }
  // Names the last stream taken in, so the peer knows which requests may still be answered; those
  // go on as before.
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
}

// After a GOAWAY this turns true once the remaining streams have closed and the queued output has
// been taken.
bool Connection::finished() const {
  return broken_ ||
         (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0);
}

}  // namespace agent::http::h2
