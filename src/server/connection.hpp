#pragma once
// One accepted connection: tells TLS from plain HTTP (plain HTTP gets the fixed 426 answer),
// completes the TLS handshake, then either hands the TLS stream to an HTTP/2 session (ALPN "h2")
// or serves HTTP/1.1 keep-alive requests one at a time. Every member runs on the thread of the
// connection's I/O context; the request's work runs on the work lanes and its answer is posted
// back to that context. connection.cpp holds the detection, handshake, hand-off, idle timer and
// close; http1_session.cpp the HTTP/1.1 reading and writing.
//
// The states a connection goes through, and what each holds:
//   silent      accepted, nothing read: the socket and its slot (silent share), no buffer;
//   detecting   first bytes arrived (slot heard): the read buffer with the bytes seen so far;
//   handshake   TLS: the TlsStream, holding the bytes the detection read;
//   handed off  ALPN chose "h2": the TLS stream is the h2::Session's, this object holds nothing;
//   reading     HTTP/1.1 (Phase::Reading): the head parser, then the body parser and a ByteHold;
//   working     (Phase::Working) the request is on the lanes; the body's hold rides with it;
//   writing     (Phase::Writing) the rendered answer (out_, outBody_) or a Beast response_;
//   closing     the TLS shutdown under kTlsShutdownTimeout, then closed (Phase::Closed).
// Between requests a keep-alive connection is back in "reading" and holds no read or write buffer.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lanes/request_sink.hpp"
#include "lanes/work_lanes.hpp"
#include "server/connection_limits.hpp"
#include "server/h2/server_h2.hpp"
#include "server/tls_stream.hpp"

namespace agent::http::server {

// Sent whole to a client that speaks plain HTTP to the TLS port, before the connection is closed.
inline constexpr std::string_view kPlainHttpRefusal =
    "HTTP/1.1 426 Upgrade Required        \r\n"
    "Upgrade: TLS/1.0, HTTP/1.1        \r\n"
    "Connection: Upgrade        \r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "This server only accepts secure HTTPS connections.";

inline constexpr std::size_t kHeaderLimit = 64 * 1024;
// The connection's read buffer: a whole request head and one read beyond it. While the
// connection waits for its next request it holds none.
inline constexpr std::size_t kReadBufferLimit = kHeaderLimit + 16 * 1024;
// The rendered answer's buffer: room for a typical head and small body from the start, kept for
// the next answer unless one made it larger than kIdleWriteBuffer; none while the connection
// waits for its next request.
inline constexpr std::size_t kWriteBufferStart = 512;
inline constexpr std::size_t kIdleWriteBuffer = 8 * 1024;
// A closing connection's TLS shutdown gets this long.
inline constexpr std::chrono::seconds kTlsShutdownTimeout{5};

// True when the peer has closed its side of `fd` or the connection failed.
bool peerHungUp(int fd);

// What a connection uses of its server; all of it outlives every connection.
struct ConnectionEnv {
  boost::asio::ssl::context& tls;
  std::chrono::milliseconds idleTimeout;
  const lanes::RequestSink& sink;
  lanes::WorkLanes& lanes;
  ByteBudget& bodies;
  ConnectionTable& table;
  const h2::SharedBudgets& h2Budgets;
  std::function<void(std::string_view)> report;  // a failure worth a log line
};

class Connection final : public ConnectionControl, public std::enable_shared_from_this<Connection> {
 public:
  Connection(const ConnectionEnv& env, boost::asio::ip::tcp::socket socket,
             std::shared_ptr<ConnectionSlot> slot);
  void start();
  // The server is stopping; from any thread. A connection whose request is being handled or
  // answered keeps going until that answer is written (it says "Connection: close") and then
  // closes; any other closes at once.
  void stop() override;
  // Closes the connection to make room for another one; from any thread.
  void evict() override;
  // Closes the socket at once; only called while no I/O thread runs.
  void forceClose() override;

 private:
  // Where the connection's request cycle stands; the slot's busy flag is derived from it.
  enum class Phase {
    Reading,  // waiting for or reading a request (also before and during the handshake)
    Working,  // the request's work is out on the lanes; a hang-up watch is on the socket
    Writing,  // an answer is being written
    Closed,
  };
  // Moves to `phase` and tells the connection table whether a request is in progress.
  void enter(Phase phase);

  void awaitFirstBytes();
  void onFirstBytes(boost::beast::error_code ec);
  void onDetect(boost::beast::error_code ec, bool isTls);
  void onHandshake(boost::beast::error_code ec, std::size_t);
  void readHeader();
  void continueHeader(bool readable);
  void onReadable();
  void onHeader(boost::beast::error_code ec, std::size_t);
  void readBody();
  void onBody(boost::beast::error_code ec, std::size_t);
  void serve(Request request, bool closeAfter);
  void watchForHangUp();
  void answer(Response response);
  void refuseMalformed();  // a plain 400, and the connection closes
  void write(Response response);
  void continueWrite();
  void awaitSocket(TlsWait wait, void (Connection::*next)(),
                   void (Connection::*failed)(boost::beast::error_code));
  void failHeader(boost::beast::error_code ec);
  void failWrite(boost::beast::error_code ec);
  void onWrite(bool close, boost::beast::error_code ec, std::size_t);
  // The idle deadline moves with every read and write, but the timer is only set again when it
  // fires before the deadline: one timer-queue operation per idle period, not one per request.
  void extendIdle() {
    idleDeadline_ = std::chrono::steady_clock::now() + env_.idleTimeout;
    if (!idleArmed_) {
      armIdle();
    }
  }
  void armIdle();
  void cancelIdle();
  void closeTls();
  // Ends the connection after `step` ("read", "handshake", "write"...) failed, with a line naming
  // the step unless the failure only says the client went away.
  void fail(boost::beast::error_code ec, std::string_view step);
  void close();
  boost::asio::ip::tcp::socket& lowest();

  const ConnectionEnv& env_;
  std::shared_ptr<ConnectionSlot> slot_;
  lanes::LaneClient client_{slot_};  // its turn on the work lanes, over HTTP/2 as well
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
  boost::asio::ip::tcp::socket tcp_;
  std::optional<TlsStream> tls_;
  boost::beast::flat_buffer buffer_{kReadBufferLimit};
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> headerParser_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::optional<boost::beast::http::response<boost::beast::http::string_body>> response_;
  std::string out_;           // the rendered head (and small body) of the answer being written
  std::string outBody_;       // a body written after the head
  std::size_t written_ = 0;   // of out_, then of outBody_
  bool writeCloses_ = false;  // the connection ends once the answer is written
  // Requests answered one inside the other (pipelined ones already read, each answer written at
  // once): past kInlineDepth the next one waits for a fresh turn of the I/O context.
  unsigned inlineDepth_ = 0;
  boost::asio::steady_timer idleTimer_{tcp_.get_executor()};
  std::chrono::steady_clock::time_point idleDeadline_{};
  bool idleArmed_ = false;
  bool handedOff_ = false;  // the TLS stream went to an HTTP/2 session
  ByteHold bodyHold_;
  std::string peer_;
  bool head_ = false;
  bool keepAlive_ = true;  // false: the answer being written is the connection's last
  Phase phase_ = Phase::Reading;
  // Counts the requests sent to the lanes: a hang-up watch left over from an earlier one ends.
  std::uint32_t workRound_ = 0;
  bool stopping_ = false;  // the server is stopping: no request after the one in progress
};

}  // namespace agent::http::server
