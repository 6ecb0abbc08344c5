#pragma once
// The HTTP/2 side of one server connection, without any I/O: bytes the peer sent go in through
// receive(), bytes to send come out of takeOutput(). Each complete request stream is handed to the
// request callback as an http::Request; its answer comes back through respond(), from the thread
// that owns the connection. Framing, HPACK, flow control, SETTINGS, PING and stream states are
// libnghttp2's; this class adds the mapping between HTTP/2 streams and the agent's requests.
//
// Not thread-safe: every member is called from the one thread (or strand) that owns the connection.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/message.hpp"
#include "lanes/work_lanes.hpp"
#include "server/byte_budgets.hpp"

struct nghttp2_session;

namespace agent::server::h2 {

inline constexpr std::uint32_t kMaxConcurrentStreams = 100;
inline constexpr std::size_t kMaxConnectionBodyBytes = 4 * 1024 * 1024;
// Header bytes one connection's streams may hold at once; see ConnectionOptions.
inline constexpr std::size_t kMaxConnectionHeaderBytes = 1024 * 1024;
// Answer bytes one connection may hold for its peer before it hands out no more requests.
inline constexpr std::size_t kMaxConnectionAnswerBytes = 1024 * 1024;
// What an open stream costs besides its header fields and its answer's body (nghttp2's stream and
// frame items, the stream's own state): counted with its header bytes until it is answered, then
// with its answer until it closes, so that streams holding no bytes of their own are bounded too.
inline constexpr std::size_t kStreamStateBytes = 2048;
// Counted for each header field besides its name and value, as HPACK counts a field's size.
inline constexpr std::size_t kFieldOverheadBytes = 32;
// Streams a peer may reset: a burst, then so many a second; beyond it the connection is ended
// (streams opened only to be cancelled cost the server work each).
inline constexpr std::uint64_t kResetBurst = 200;
inline constexpr std::uint64_t kResetsPerSecond = 33;

struct ConnectionOptions {
  // A body longer than this is not kept (the request sink answers 413).
  std::size_t maxBodyBytes = http::kMaxRequestBodyLength;
  // The sum of one request's header names and values.
  std::size_t maxHeaderBytes = kHeaderLimit;
  // Advertised in SETTINGS_MAX_CONCURRENT_STREAMS; nghttp2 refuses streams beyond it.
  std::uint32_t maxConcurrentStreams = kMaxConcurrentStreams;
  // Request-body bytes this connection may hold at once over its streams still arriving; a stream
  // that would go over it is handed out with `bodyOverBudget` set, its body dropped, and is
  // answered 503 (so large uploads run a few at a time).
  std::size_t maxConnectionBodyBytes = kMaxConnectionBodyBytes;
  // Shared by every connection of a server; null: no global bound.
  ByteBudget* bodyBudget = nullptr;
  // Header bytes (with kFieldOverheadBytes a field and kStreamStateBytes a stream) this
  // connection's streams may hold at once, from their first field until they are answered or
  // reset; a stream that would go over it is refused (RST_STREAM REFUSED_STREAM) unless it is the
  // only one holding any.
  std::size_t maxConnectionHeaderBytes = kMaxConnectionHeaderBytes;
  // Answer bytes not yet taken by the peer at which no further request is handed out
  // (handOutMore() turns false) until the peer takes some.
  std::size_t maxConnectionAnswerBytes = kMaxConnectionAnswerBytes;
  // The server's budgets for header bytes (kMaxHeldHeaderBytes) and for answer bytes not yet taken
  // (kMaxHeldAnswerBytes), shared by its connections; null: no bound over all connections. A
  // stream whose headers would go over theirs is refused; an answer whose bytes would go over
  // theirs goes out as a 503 without its body. A connection within kBudgetFloorBytes that holds
  // nothing else of a budget is never refused by it, and the answers of one that has proved an
  // owner key are counted but never refused (holdAnswerBytes).
  std::shared_ptr<ByteBudget> headerBudget;
  std::shared_ptr<ByteBudget> answerBudget;
  // Called when a budget over all connections refused something (to close idle strangers).
  std::function<void()> onBudgetFull;
  // True once the connection has proved an owner key; none: never.
  std::function<bool()> provedOwner;
};

// One complete request stream handed out by a Connection.
struct StreamRequest {
  std::int32_t streamId = 0;
  http::Request request;
  // Set once the stream is closed (reset by the peer, or the connection gone).
  lanes::GoneFlag gone;
  // The request-body bytes it holds against the server's budget, until release() (or until the
  // stream's state goes).
  std::shared_ptr<ByteHold> hold;
};

// Response header fields that HTTP/2 forbids (they describe an HTTP/1.1 connection); compared
// without regard to case.
bool isConnectionSpecificHeader(std::string_view name);

class Connection {
 public:
  // Called once per request stream, when its body has ended, or as soon as the body is known to
  // be over maxBodyBytes: then `declaredLength` says so or `bodyTooLarge` is set, the body is
  // empty and the rest of the upload is read and dropped; or as soon as the body goes over a
  // budget: then `bodyOverBudget` is set and the same holds. A HEAD request is answered without a
  // body whatever respond() is given. Called once receive() has read everything it was given,
  // and only for streams still open then: a stream opened and reset in one read costs nothing.
  using RequestCallback = std::function<void(StreamRequest request)>;

  Connection(ConnectionOptions options, RequestCallback onRequest);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Feeds bytes read from the peer. False when the connection is broken beyond repair (no client
  // preface, flooding): close the transport. Lesser protocol errors make nghttp2 queue a GOAWAY
  // and the connection becomes finished() once it is sent.
  bool receive(std::span<const char> bytes);

  // Appends up to about `limit` bytes of pending output to `out` (nothing when there is nothing
  // to send).
  void takeOutput(std::string& out, std::size_t limit = 65536);

  // Answers a stream handed out by the request callback. A stream that the peer has reset in the
  // meantime is ignored.
  void respond(std::int32_t streamId, http::Response response);

  // Sends GOAWAY: streams already received are still answered, new ones are refused. Once they are
  // answered the connection is finished().
  void goAway();

  // The server is stopping: GOAWAY, and every stream not yet handed out by the request callback
  // (its request still arriving, now or later) is reset REFUSED_STREAM, so the peer knows it may
  // send it again. The streams handed out are still answered; then the connection is finished().
  void stop();

  // Resets a stream handed out by the request callback whose work never started with
  // REFUSED_STREAM, in place of respond(). A stream that the peer has reset is ignored.
  void refuseUnstarted(std::int32_t streamId);

  // Marks every open stream gone: the transport is closing.
  void abandon();

  // True when nothing more is to be read or written: close the transport.
  bool finished() const;
  // Number of requests handed out and not yet answered.
  std::size_t pendingRequests() const { return pending_; }

  // Header bytes held by streams not yet answered, and answer bytes the peer has not yet taken
  // (those in the output last taken count until outputWritten()).
  std::size_t heldHeaderBytes() const { return headerBytes_; }
  std::size_t heldAnswerBytes() const { return answerBytes_; }
  // The output last taken by takeOutput() has been written to the peer.
  void outputWritten();
  // False while the answers held for the peer reach maxConnectionAnswerBytes, or while it holds
  // some since an answer of it went over the server's answer budget and it has taken none: a
  // peer that does not read gets no more work done for it.
  bool handOutMore() const;

 private:
  struct Stream;
  struct Callbacks;
  friend struct Callbacks;

  Stream* stream(std::int32_t id);
  void dispatch(std::int32_t id, Stream& s);
  void handOut();
  StreamRequest takeRequest(std::int32_t id, const std::shared_ptr<Stream>& s);
  void dropBody(Stream& s);
  bool holdHeader(Stream& s, std::size_t bytes);
  void releaseHeader(Stream& s);
  void refuse(std::int32_t id, Stream& s);
  void holdAnswer(Stream& s, http::Response& response, bool withBody);
  void releaseAnswer(Stream& s);
  void budgetFull() const;

  ConnectionOptions options_;
  RequestCallback onRequest_;
  // Before the streams: their holds are given back while the budgets are sure to be there.
  ByteHold answerHold_;
  nghttp2_session* session_ = nullptr;
  // A stream's state is shared with the flags and hold handed out with its request.
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::size_t pending_ = 0;
  std::size_t bodyBytes_ = 0;  // held by streams still arriving
  std::size_t headerBytes_ = 0;
  std::size_t answerBytes_ = 0;
  std::size_t copiedBody_ = 0;  // answer-body bytes taken into the output since the last take
  std::size_t outputBody_ = 0;  // answer-body bytes in the output being written
  bool answerRefused_ = false;
  bool stopping_ = false;  // stop(): no stream is handed out any more
  // Streams complete in the read being processed, handed out once it is done.
  std::vector<std::int32_t> ready_;
  // Reused by respond(): the answer's lower-case field names.
  std::string names_;
  bool broken_ = false;
};

}  // namespace agent::server::h2
