#pragma once
// One HTTP/1.1 connection once its TLS handshake chose HTTP/1.1: serves keep-alive requests one at
// a time. Each request's head and body are read (with 100-continue, and pipelined requests already
// read), the request goes its way to an answer (RequestPath), and the answer is written
// (Http1Answer); then the next request. Every member runs on the thread of the connection's I/O
// context; the request's work runs on the work lanes and its answer is posted back to that
// context.
//
// The phases it goes through, and what each holds:
//   reading     the head parser, then the body parser and a ByteHold of the body budget;
//   working     the request is on the lanes; the body's hold stays until its answer is back; a
//               hang-up watch is on the socket;
//   writing     the answer (Http1Answer), its unsent bytes counted against the answer budget;
//   closing     the TLS shutdown under kTlsShutdownTimeout, then closed.
// Between requests it is back in "reading" and holds no read or write buffer.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lanes/work_lanes.hpp"
#include "server/byte_budgets.hpp"
#include "server/connection_env.hpp"
#include "server/connection_table.hpp"
#include "server/http1_answer.hpp"
#include "server/tls_stream.hpp"

namespace agent::server {

// The read buffer: a whole request head and one read beyond it. While the session waits for its
// next request it holds none.
inline constexpr std::size_t kReadBufferLimit = kHeaderLimit + 16 * 1024;
// A closing connection's TLS shutdown gets this long.
inline constexpr std::chrono::seconds kTlsShutdownTimeout{5};

class Http1Session final : public ConnectionControl,
                           public std::enable_shared_from_this<Http1Session> {
 public:
  // `tls`: handshake done, ALPN did not choose "h2"; `alreadyRead`: none, the context reads ahead.
  Http1Session(const ConnectionEnv& env, TlsStream tls, std::shared_ptr<ConnectionSlot> slot,
               std::string peer);
  // Takes the connection's place in the table and reads the first request. On the stream's
  // executor.
  void start();
  // The server is stopping; from any thread. A request being handled or answered keeps the
  // connection until that answer is written (it says "Connection: close"); an idle one closes at
  // once.
  void stop() override;
  // Closes the connection to make room for another one; from any thread.
  void evict() override;
  // Closes the socket at once; only called while no I/O thread runs.
  void forceClose() override;
  // While an answer waits for a peer that does not take it and the connection has not proved an
  // owner key: since when the peer took nothing of it. Thread-safe.
  std::optional<std::chrono::steady_clock::time_point> idleStrangerSince() const override;

 private:
  // Where the request cycle stands; the slot's busy flag is derived from it.
  enum class Phase { Reading, Working, Writing, Closed };
  // Moves to `phase` and tells the connection table whether a request is in progress.
  void enter(Phase phase);

  void readHeader();
  void continueHeader(bool readable);
  void onReadable();
  void onHeader(boost::beast::error_code ec);
  void readBody();
  void onBody(boost::beast::error_code ec, std::size_t);
  void serve(http::Request request, bool closeAfter);
  void watchForHangUp();
  void answer(http::Response response);
  void refuseMalformed();  // a plain 400, and the connection closes
  void write(http::Response response);
  void continueWrite();
  void resumeWrite();
  void awaitSocket(TlsWait wait, void (Http1Session::*next)(),
                   void (Http1Session::*failed)(boost::beast::error_code));
  void failHeader(boost::beast::error_code ec);
  void failWrite(boost::beast::error_code ec);
  void onWrite(boost::beast::error_code ec, std::size_t);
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
  // Ends the connection after `step` ("read", "write"...) failed, with a line naming the step
  // unless the failure only says the client went away.
  void fail(boost::beast::error_code ec, std::string_view step);
  void close();

  const ConnectionEnv& env_;
  std::shared_ptr<ConnectionSlot> slot_;
  lanes::LaneClient client_{slot_};  // its turn on the work lanes
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
  TlsStream tls_;
  std::string peer_;
  boost::beast::flat_buffer buffer_{kReadBufferLimit};
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> headerParser_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  Http1Answer answer_;
  // Requests answered one inside the other (pipelined ones already read, each answer written at
  // once): past kInlineDepth the next one waits for a fresh turn of the I/O context.
  unsigned inlineDepth_ = 0;
  boost::asio::steady_timer idleTimer_;
  std::chrono::steady_clock::time_point idleDeadline_{};
  bool idleArmed_ = false;
  ByteHold bodyHold_;
  bool head_ = false;
  bool keepAlive_ = true;  // false: the answer being written is the connection's last
  Phase phase_ = Phase::Reading;
  // Counts the requests sent to the lanes: a hang-up watch left over from an earlier one ends.
  std::uint32_t workRound_ = 0;
  bool stopping_ = false;  // the server is stopping: no request after the one in progress
  // For idleStrangerSince, from other threads: an answer is being written, and when the peer last
  // took bytes of it.
  std::atomic<bool> writing_{false};
  std::atomic<std::chrono::steady_clock::rep> peerTook_{0};
};

}  // namespace agent::server
