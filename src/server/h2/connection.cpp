#include "server/h2/connection.hpp"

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

#include "http/header_text.hpp"

namespace agent::server::h2 {

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::uint64_t> parseLength(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// Request fields most clients send, besides the pseudo-header fields.
constexpr std::size_t kExpectedFields = 8;
// Answer fields (with :status and content-length) that respond() lays out without allocating.
constexpr std::size_t kUsualResponseFields = 16;

}  // namespace

bool isConnectionSpecificHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te"};
  return std::any_of(kNames.begin(), kNames.end(),
                     [&](std::string_view n) { return http::equalsIgnoringCase(n, name); });
}

// One request stream: the request is filled in as its fields and body arrive.
struct Connection::Stream {
  http::Request request;
  bool hasAuthority = false;
  bool hasCookie = false;
  std::string cookie;  // HTTP/2 may split it into several fields
  std::size_t headerBytes = 0;
  std::size_t bodySeen = 0;
  bool head = false;
  bool tooLarge = false;
  bool dispatched = false;
  bool overBudget = false;  // the body did not fit the budget: refused by the request sink
  bool refused = false;     // reset REFUSED_STREAM: its headers did not fit
  ByteHold hold;
  // Header bytes held until answered (against the server's header budget, when it has one).
  ByteHold headerHold;
  std::size_t headerHeld = 0;
  // Answer bytes held until sent: the body not yet taken into the output, and the stream's state.
  std::size_t answerHeld = 0;
  std::atomic<bool> gone{false};
  // The answer being sent.
  std::string responseBody;
  std::size_t sent = 0;
};

// The nghttp2 callbacks; user_data is the Connection.
struct Connection::Callbacks {
  static Connection& self(void* user) { return *static_cast<Connection*>(user); }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto s = std::make_shared<Stream>();
      if (ByteBudget* budget = self(user).options_.bodyBudget) {
        s->hold = ByteHold(*budget, 0);
      }
      if (const auto& budget = self(user).options_.headerBudget) {
        s->headerHold = ByteHold(*budget, 0);
      }
      s->request.headers.reserve(kExpectedFields);
      Stream& stream = *s;
      Connection& c = self(user);
      c.streams_[frame->hd.stream_id] = std::move(s);
      if (!c.holdHeader(stream, kStreamStateBytes)) {
        c.refuse(frame->hd.stream_id, stream);
      }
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
    if (s == nullptr || s->refused) {
      return 0;
    }
    s->headerBytes += nameLen + valueLen;
    if (s->headerBytes > c.options_.maxHeaderBytes) {
      // Resets this stream only; the rest of the connection goes on.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (!c.holdHeader(*s, nameLen + valueLen + kFieldOverheadBytes)) {
      c.refuse(frame->hd.stream_id, *s);
      return 0;
    }
    // nghttp2 has checked the field: lower-case name, no connection-specific field, pseudo-header
    // fields first and valid.
    std::string_view name(reinterpret_cast<const char*>(namePtr), nameLen);
    std::string_view value(reinterpret_cast<const char*>(valuePtr), valueLen);
    // Pseudo-header fields come first, so :authority is known before any Host field: it stands
    // for Host, and a Host field as well is kept only when there is no :authority.
    http::Request& r = s->request;
    if (name == ":method") {
      r.method = value;
      s->head = value == "HEAD";
    } else if (name == ":path") {
      r.target = value;
    } else if (name == ":authority") {
      if (!s->hasAuthority) {
        s->hasAuthority = true;
        r.headers.add("host", value);
      }
    } else if (!name.empty() && name.front() == ':') {
      // :scheme (and :protocol) are not part of the agent's request.
    } else if (name == "cookie") {
      if (s->hasCookie) {
        s->cookie.append("; ");
      }
      s->hasCookie = true;
      s->cookie.append(value);
    } else if (!(s->hasAuthority && name == "host")) {
      if (name == "content-length") {
        r.declaredLength = parseLength(value);
      }
      r.headers.add(name, value);
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Connection& c = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
      return 0;
    }
    Stream* s = c.stream(frame->hd.stream_id);
    if (s == nullptr || s->dispatched || s->refused) {
      return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS && s->request.declaredLength &&
        *s->request.declaredLength > c.options_.maxBodyBytes) {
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
    if (s == nullptr || s->dispatched || s->refused) {
      return 0;  // the rest of a refused upload; flow control still credits it
    }
    s->bodySeen += len;
    if (s->bodySeen > c.options_.maxBodyBytes) {
      s->tooLarge = true;
      c.dropBody(*s);
      c.dispatch(streamId, *s);
      return 0;
    }
    const bool fits = c.bodyBytes_ + len <= c.options_.maxConnectionBodyBytes &&
                      (c.options_.bodyBudget == nullptr || s->hold.grow(len));
    if (!fits) {
      s->overBudget = true;
      c.dropBody(*s);
      c.dispatch(streamId, *s);
      return 0;
    }
    c.bodyBytes_ += len;
    s->request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t streamId, uint32_t, void* user) {
    Connection& c = self(user);
    if (Stream* s = c.stream(streamId)) {
      s->gone.store(true, std::memory_order_release);
      if (!s->dispatched) {
        c.bodyBytes_ -= s->request.body.size();
      }
      c.releaseHeader(*s);
      c.releaseAnswer(*s);
    }
    c.streams_.erase(streamId);
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, int32_t streamId, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    Stream* s = self(user).stream(streamId);
    if (s == nullptr) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    Connection& c = self(user);
    const std::size_t n = std::min(length, s->responseBody.size() - s->sent);
    std::memcpy(buf, s->responseBody.data() + s->sent, n);
    s->sent += n;
    // From the stream's hold to the output's, given back once written.
    s->answerHeld -= n;
    c.copiedBody_ += n;
    if (s->sent == s->responseBody.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      s->responseBody.clear();
      s->responseBody.shrink_to_fit();
    }
    return static_cast<ssize_t>(n);
  }
};

Connection::Connection(ConnectionOptions options, RequestCallback onRequest)
    : options_(std::move(options)), onRequest_(std::move(onRequest)) {
  if (options_.answerBudget) {
    answerHold_ = ByteHold(*options_.answerBudget, 0);
  }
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
  // Answers go out in the order they are ready: no priority tree to keep, no closed streams
  // kept for it.
  nghttp2_option_set_no_closed_streams(option, 1);
  const int rv = nghttp2_session_server_new2(&session_, cbs, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    throw std::bad_alloc();
  }
  const std::array<nghttp2_settings_entry, 2> settings = {
      {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.maxConcurrentStreams},
       {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1}}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
}

Connection::~Connection() {
  abandon();
  // A stream's state may outlive the connection (with its request on a worker): its header bytes
  // go back now, while the budget is sure to be there.
  for (auto& [id, s] : streams_) {
    s->headerHold.release();
  }
  nghttp2_session_del(session_);
}

void Connection::abandon() {
  for (auto& [id, s] : streams_) {
    s->gone.store(true, std::memory_order_release);
  }
}

void Connection::dropBody(Stream& s) {
  bodyBytes_ -= s.request.body.size();
  s.request.body.clear();
  s.request.body.shrink_to_fit();
  s.hold.release();
}

bool Connection::holdHeader(Stream& s, std::size_t bytes) {
  // A stream alone in holding header bytes is not refused by the bounds below (a request within
  // maxHeaderBytes always gets through one at a time), up to the floor of the server's budget.
  const bool alone = headerBytes_ == s.headerHeld;
  if (!alone && headerBytes_ + bytes > options_.maxConnectionHeaderBytes) {
    return false;
  }
  if (s.headerHold.bound() && !s.headerHold.grow(bytes, alone)) {
    budgetFull();
    return false;
  }
  s.headerHeld += bytes;
  headerBytes_ += bytes;
  return true;
}

void Connection::releaseHeader(Stream& s) {
  headerBytes_ -= s.headerHeld;
  s.headerHeld = 0;
  s.headerHold.release();
}

void Connection::refuse(std::int32_t id, Stream& s) {
  s.refused = true;
  releaseHeader(s);
  s.request = http::Request{};
  s.cookie = std::string();
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
}

void Connection::holdAnswer(Stream& s, http::Response& response, bool withBody) {
  const std::size_t body = withBody ? response.body.size() : 0;
  std::size_t held = body + kStreamStateBytes;
  if (!holdAnswerBytes(answerHold_, held, options_.provedOwner && options_.provedOwner())) {
    answerRefused_ = true;
    budgetFull();
    if (body > 0) {
      refuseAnswerBody(response);
    }
    // The stream's state is held whatever the budget: the stream closes once its head is out, and
    // handOutMore() stops the connection's work while the budget is full.
    held = kStreamStateBytes;
    answerHold_.growOver(held);
  }
  s.answerHeld = held;
  answerBytes_ += held;
}

void Connection::releaseAnswer(Stream& s) {
  answerBytes_ -= s.answerHeld;
  answerHold_.shrink(s.answerHeld);
  s.answerHeld = 0;
}

void Connection::outputWritten() {
  if (outputBody_ > 0) {
    answerRefused_ = false;  // the peer takes its answers: it may have more work done
  }
  answerBytes_ -= outputBody_;
  answerHold_.shrink(outputBody_);
  outputBody_ = 0;
}

bool Connection::handOutMore() const {
  return answerBytes_ < options_.maxConnectionAnswerBytes && !(answerRefused_ && answerBytes_ > 0);
}

void Connection::budgetFull() const {
  if (options_.onBudgetFull) {
    options_.onBudgetFull();
  }
}

Connection::Stream* Connection::stream(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Connection::dispatch(std::int32_t id, Stream& s) {
  s.dispatched = true;
  bodyBytes_ -= s.request.body.size();
  ready_.push_back(id);
}

void Connection::handOut() {
  auto ready = std::move(ready_);
  ready_.clear();
  for (auto id : ready) {
    auto it = streams_.find(id);
    if (it == streams_.end()) {
      continue;  // reset in the same read
    }
    if (stopping_) {
      refuse(id, *it->second);
      continue;
    }
    ++pending_;
    onRequest_(takeRequest(id, it->second));
  }
}

StreamRequest Connection::takeRequest(std::int32_t id, const std::shared_ptr<Stream>& s) {
  http::Request& r = s->request;
  http::splitRequestTarget(r);
  if (s->hasCookie) {
    r.headers.add("cookie", s->cookie);
    s->cookie = std::string();
  }
  r.bodyTooLarge = s->tooLarge && !r.declaredLength;
  r.bodyOverBudget = s->overBudget;
  r.httpVersion = "HTTP/2.0";
  // The flag and the hold live in the stream's state, which they keep alive.
  return StreamRequest{id, std::move(r), lanes::GoneFlag(s, &s->gone),
                       std::shared_ptr<ByteHold>(s, &s->hold)};
}

bool Connection::receive(std::span<const char> bytes) {
  if (broken_) {
    return false;
  }
  const ssize_t rv = nghttp2_session_mem_recv(
      session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (rv < 0) {
    broken_ = true;
    ready_.clear();
    return false;
  }
  handOut();
  return !broken_;
}

void Connection::takeOutput(std::string& out, std::size_t limit) {
  const std::size_t start = out.size();
  while (!broken_ && out.size() - start < limit) {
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
  outputBody_ += copiedBody_;
  copiedBody_ = 0;
}

void Connection::respond(std::int32_t streamId, http::Response response) {
  if (pending_ > 0) {
    --pending_;
  }
  Stream* s = stream(streamId);
  if (s == nullptr || broken_) {
    return;  // reset by the peer while the request ran
  }
  releaseHeader(*s);
  holdAnswer(*s, response, !(s->head || http::statusHasNoBody(response.status)));
  const bool noBody = s->head || http::statusHasNoBody(response.status);
  const auto& headers = response.headers.fields();

  // The lower-case names go into one buffer sized first, so the views into it stay valid.
  std::size_t namesSize = 0;
  for (const auto& field : headers) {
    namesSize += field.first.size();
  }
  names_.clear();
  names_.reserve(namesSize);
  std::array<char, 4> status{};
  const auto statusEnd =
      std::to_chars(status.data(), status.data() + status.size(), response.status).ptr;
  std::array<char, 24> length{};
  // The fields of a usual answer fit on the stack.
  std::array<nghttp2_nv, kUsualResponseFields> fixed;
  std::vector<nghttp2_nv> more;
  nghttp2_nv* nva = fixed.data();
  if (headers.size() + 2 > fixed.size()) {
    more.resize(headers.size() + 2);
    nva = more.data();
  }
  std::size_t count = 0;
  auto field = [&](std::string_view name, std::string_view value) {
    nva[count++] = nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                              reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
                              name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  field(":status", std::string_view(status.data(), statusEnd - status.data()));
  bool hasLength = false;
  for (const auto& [name, value] : headers) {
    if (isConnectionSpecificHeader(name)) {
      continue;
    }
    const std::size_t at = names_.size();
    for (char c : name) {
      names_.push_back(lowerAscii(c));
    }
    const std::string_view lower(names_.data() + at, name.size());
    hasLength = hasLength || lower == "content-length";
    field(lower, value);
  }
  // HEAD keeps the length of the GET answer when the answer still holds that body.
  if (!hasLength && !http::statusHasNoBody(response.status) &&
      !(s->head && response.body.empty())) {
    const auto end =
        std::to_chars(length.data(), length.data() + length.size(), response.body.size()).ptr;
    field("content-length", std::string_view(length.data(), end - length.data()));
  }

  nghttp2_data_provider provider{};
  provider.read_callback = &Callbacks::readBody;
  const bool withBody = !noBody && !response.body.empty();
  if (withBody) {
    s->responseBody = std::move(response.body);
    s->sent = 0;
  }
  // nghttp2 copies the header fields; the body is read from the stream as flow control allows.
  const int rv =
      nghttp2_submit_response(session_, streamId, nva, count, withBody ? &provider : nullptr);
  if (rv != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamId, NGHTTP2_INTERNAL_ERROR);
  }
}

void Connection::goAway() {
  if (broken_) {
    return;
  }
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
}

void Connection::stop() {
  goAway();
  stopping_ = true;
  for (auto& [id, s] : streams_) {
    if (!s->dispatched && !s->refused) {
      dropBody(*s);
      refuse(id, *s);
    }
  }
}

void Connection::refuseUnstarted(std::int32_t streamId) {
  if (pending_ > 0) {
    --pending_;
  }
  Stream* s = stream(streamId);
  if (s == nullptr || broken_) {
    return;
  }
  refuse(streamId, *s);
}

bool Connection::finished() const {
  return broken_ ||
         (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0);
}

}  // namespace agent::server::h2
