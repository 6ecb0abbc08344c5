#pragma once
// Serves one HTTP/2 connection over an Asio byte stream (in the agent, the TLS stream whose ALPN
// chose "h2"). Reading, writing and the protocol run on the stream's executor, which must be a
// strand or a single-threaded io_context; every request is handed to the submit function (in
// the agent, the server's work lanes), so a slow handler never holds up the connection or its
// other streams. At most maxWorkInFlight requests of one connection are handed out at once; the
// others wait in the connection's order, and one reset meanwhile is dropped without running.
//
//   auto s = std::make_shared<Session<Stream>>(std::move(stream), options, submit);
//   s->start();          // reads the client preface, answers streams until the peer leaves
//   s->shutdown();       // from any thread: GOAWAY, refuse the streams not yet handed out,
//                        // answer those handed out, close
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/peer_address.hpp"
#include "server/byte_budgets.hpp"
#include "server/connection_table.hpp"
#include "server/h2/connection.hpp"

namespace agent::server::h2 {

inline constexpr std::size_t kMaxWorkPerConnection = 8;
// A write buffer that an answer made larger than this is given back once it is written.
inline constexpr std::size_t kKeptWriteBuffer = 16 * 1024;

struct SessionOptions {
  ConnectionOptions connection;
  // The connection is closed (after a GOAWAY) when nothing arrived or left for this long and no
  // request is being handled.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(30);
  // Requests of this connection handed out and not yet answered, at most.
  std::size_t maxWorkInFlight = kMaxWorkPerConnection;
  // The connection's entry in the server's connection table: activity and busy state go there.
  std::shared_ptr<ConnectionSlot> slot;
};

// Gets a request's answer once, on any thread; nothing when its work was dropped before it
// started (the server is stopping): the stream is then refused (RST_STREAM REFUSED_STREAM), which
// tells the client that it may send the request again.
using StreamDone = std::function<void(std::optional<http::Response>)>;
// Hands a request out to be answered through `done`. `gone` is set when the stream is reset or
// the connection closes before that.
using SubmitRequest =
    std::function<void(http::Request request, lanes::GoneFlag gone, StreamDone done)>;

// What a server needs to stop a session whatever its stream type: the connection table stops it
// with a GOAWAY and evicts it with an abort.
class SessionControl : public ConnectionControl {
 public:
  virtual void shutdown() = 0;
  // Closes the connection at once, from any thread (to make room for a new one).
  virtual void abort() = 0;
  virtual bool closed() const = 0;
  // When the peer last sent or took a byte, if the connection holds header or answer bytes of the
  // server's budgets and has not proved an owner key (and is not closing); thread-safe.
  std::optional<std::chrono::steady_clock::time_point> idleStrangerSince() const override = 0;

  void stop() final { shutdown(); }
  void evict() final { abort(); }
};

template <class Stream>
class Session final : public SessionControl, public std::enable_shared_from_this<Session<Stream>> {
 public:
  using Clock = std::chrono::steady_clock;

  Session(Stream stream, SessionOptions options, SubmitRequest submit)
      : stream_(std::move(stream)),
        options_(std::move(options)),
        submit_(std::move(submit)),
        timer_(stream_.get_executor()),
        connection_(protocolOptions(options_),
                    [this](StreamRequest r) { queueRequest(std::move(r)); }) {}

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts serving. `alreadyRead` holds bytes of the connection that the caller read past the
  // TLS handshake, if any. Call on the stream's executor.
  void start(std::string_view alreadyRead = {}) {
    if constexpr (requires { boost::beast::get_lowest_layer(stream_).expires_never(); }) {
      boost::beast::get_lowest_layer(stream_).expires_never();  // our own timer rules
    }
    boost::system::error_code ec;
    auto peer = socket().remote_endpoint(ec);
    if (!ec) {
      peerAddress_ = http::peerAddressText(peer.address());
    }
    touch();
    armIdleTimer();
    if (!alreadyRead.empty() && !connection_.receive({alreadyRead.data(), alreadyRead.size()})) {
      close();
      return;
    }
    flush();
    doRead();
  }

  // The server is stopping: GOAWAY naming the last stream received; every stream whose request
  // was not handed out (still arriving, or waiting for its turn) is refused, and the connection
  // ends once the requests handed out are answered or refused. It is not cut here: the server
  // closes it (abort(), forceClose()) when its grace is over and the answers of the work it ended
  // have been written. Safe from any thread.
  void shutdown() override {
    boost::asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->closed_ || self->shuttingDown_) {
        return;
      }
      self->shuttingDown_ = true;
      self->timer_.cancel();  // the idle timer
      self->connection_.stop();
      for (StreamRequest& waiting : self->waiting_) {
        waiting.hold->release();
        self->connection_.refuseUnstarted(waiting.streamId);
      }
      self->waiting_.clear();
      self->touch();
      self->flush();
    });
  }

  void abort() override {
    aborting_ = true;
    boost::asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->close(); });
  }

  bool closed() const override { return closedFlag_.load(); }

  void forceClose() override {
    if (options_.slot) {
      options_.slot->socketClosed();
    }
    boost::system::error_code ignored;
    socket().close(ignored);
  }

  std::optional<Clock::time_point> idleStrangerSince() const override {
    if (aborting_.load() || closedFlag_.load() || !holding_.load() ||
        (options_.slot && options_.slot->provedOwner())) {
      return std::nullopt;
    }
    return Clock::time_point(Clock::duration(peerActive_.load()));
  }

 private:
  // The protocol's options, told whether the connection has proved an owner key.
  static ConnectionOptions protocolOptions(const SessionOptions& options) {
    ConnectionOptions protocol = options.connection;
    if (options.slot) {
      protocol.provedOwner = [slot = options.slot.get()] { return slot->provedOwner(); };
    }
    return protocol;
  }

  void touch() {
    lastActivity_ = Clock::now();
    holding_ = connection_.heldHeaderBytes() + connection_.heldAnswerBytes() > 0;
    if (options_.slot) {
      options_.slot->touch();
      options_.slot->setBusy(connection_.pendingRequests() > 0);
    }
  }

  void armIdleTimer() {
    if (closed_ || shuttingDown_) {
      return;
    }
    timer_.expires_at(lastActivity_ + options_.idleTimeout);
    timer_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closed_ || self->shuttingDown_) {
        return;
      }
      const bool busy = self->connection_.pendingRequests() > 0 || self->writing_;
      if (busy) {
        self->touch();  // a running request counts as activity
      } else if (Clock::now() >= self->lastActivity_ + self->options_.idleTimeout) {
        self->shuttingDown_ = true;
        self->connection_.goAway();
        self->flush();
        self->closeAfterFlush_ = true;
        if (!self->writing_) {
          self->close();
        }
        return;
      }
      self->armIdleTimer();
    });
  }

  void doRead() {
    if (closed_) {
      return;
    }
    stream_.async_read_some(
        boost::asio::buffer(readBuffer_),
        [self = this->shared_from_this()](boost::system::error_code ec, std::size_t n) {
          if (ec || self->closed_) {
            self->close();
            return;
          }
          if (!self->connection_.receive({self->readBuffer_.data(), n})) {
            self->flush();  // a GOAWAY nghttp2 queued for a misbehaving peer
            self->close();
            return;
          }
          self->peerActive_ = Clock::now().time_since_epoch().count();
          self->touch();
          // Answers given while the read was handed out go out together, in one write.
          self->flush();
          if (!self->closed_ && !self->connection_.finished()) {
            self->doRead();
          }
        });
  }

  // Writes what the protocol has queued; one write at a time.
  void flush() {
    if (closed_ || writing_) {
      return;
    }
    writeBuffer_.clear();
    connection_.takeOutput(writeBuffer_);
    if (writeBuffer_.empty()) {
      if (writeBuffer_.capacity() > kKeptWriteBuffer) {
        writeBuffer_ = std::string();  // a large answer's buffer is not kept
      }
      if (connection_.finished() || closeAfterFlush_) {
        close();
      }
      return;
    }
    writing_ = true;
    boost::asio::async_write(
        stream_, boost::asio::buffer(writeBuffer_),
        [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
          self->writing_ = false;
          if (ec) {
            self->close();
            return;
          }
          self->peerActive_ = Clock::now().time_since_epoch().count();
          self->connection_.outputWritten();
          self->handOut();  // if answers the peer had not taken held it back
          self->touch();
          self->flush();
        });
  }

  void queueRequest(StreamRequest request) {
    if (shuttingDown_) {
      // Not handed out once the stop began (the connection refuses such streams itself; this
      // keeps the session's own promise).
      request.hold->release();
      connection_.refuseUnstarted(request.streamId);
      return;
    }
    request.request.peerAddress = peerAddress_;
    if (waiting_.empty() && inFlight_ < options_.maxWorkInFlight && connection_.handOutMore()) {
      submit(std::move(request));
      return;
    }
    waiting_.push_back(std::move(request));
    handOut();
  }

  // Hands waiting requests out while fewer than maxWorkInFlight of this connection are out and
  // the answers held for the peer allow more.
  void handOut() {
    while (inFlight_ < options_.maxWorkInFlight && !waiting_.empty() && connection_.handOutMore()) {
      StreamRequest next = std::move(waiting_.front());
      waiting_.pop_front();
      if (next.gone && next.gone->load()) {
        connection_.respond(next.streamId, http::Response{});  // reset while it waited: ignored
        continue;
      }
      submit(std::move(next));
    }
  }

  // Hands one request out. An answer given at once, inside submit_ on this thread, is taken
  // there and then (the caller writes it out); any other comes back through the stream's
  // executor.
  void submit(StreamRequest next) {
    ++inFlight_;
    auto done = [self = this->shared_from_this(), id = next.streamId,
                 hold = std::move(next.hold)](std::optional<http::Response> response) mutable {
      if (submitting() == self.get()) {
        self->answer(id, *hold, std::move(response));
        return;
      }
      boost::asio::post(self->stream_.get_executor(), [self, id, hold = std::move(hold),
                                                       response = std::move(response)]() mutable {
        self->answer(id, *hold, std::move(response));
        if (self->closed_) {
          return;
        }
        self->handOut();
        self->touch();
        self->flush();
      });
    };
    struct Mark {
      const SessionControl* outer;
      explicit Mark(const SessionControl* session) : outer(std::exchange(submitting(), session)) {}
      ~Mark() { submitting() = outer; }
      Mark(const Mark&) = delete;
      Mark& operator=(const Mark&) = delete;
    } mark(this);
    submit_(std::move(next.request), std::move(next.gone), std::move(done));
  }

  // Answers stream `id`, or refuses it when its work never started.
  void answer(std::int32_t id, ByteHold& hold, std::optional<http::Response> response) {
    hold.release();
    --inFlight_;
    if (closed_) {
      return;
    }
    if (response) {
      connection_.respond(id, std::move(*response));
    } else {
      connection_.refuseUnstarted(id);
    }
  }

  // The session whose submit_ runs on this thread, if any.
  static const SessionControl*& submitting() {
    thread_local const SessionControl* current = nullptr;
    return current;
  }

  // Ends the connection at once; further completions see closed_ and stop.
  void close() {
    if (closed_) {
      return;
    }
    closed_ = true;
    closedFlag_ = true;
    connection_.abandon();  // work still waiting for a worker is not started
    waiting_.clear();
    timer_.cancel();
    boost::system::error_code ignored;
    socket().shutdown(boost::asio::socket_base::shutdown_both, ignored);
    socket().close(ignored);
  }

  // The socket under the stream (under a beast::tcp_stream, too).
  auto& socket() {
    auto& lowest = boost::beast::get_lowest_layer(stream_);
    if constexpr (requires { lowest.socket(); }) {
      return lowest.socket();
    } else {
      return lowest;
    }
  }

  Stream stream_;
  SessionOptions options_;
  SubmitRequest submit_;
  boost::asio::steady_timer timer_;
  Connection connection_;
  std::vector<char> readBuffer_ = std::vector<char>(16384);
  std::string writeBuffer_;
  std::deque<StreamRequest> waiting_;
  std::size_t inFlight_ = 0;
  std::string peerAddress_;
  Clock::time_point lastActivity_{};
  bool writing_ = false;
  bool closed_ = false;
  bool shuttingDown_ = false;
  bool closeAfterFlush_ = false;
  std::atomic<bool> closedFlag_{false};
  std::atomic<bool> aborting_{false};
  std::atomic<bool> holding_{false};
  std::atomic<Clock::rep> peerActive_{Clock::now().time_since_epoch().count()};
};

}  // namespace agent::server::h2
